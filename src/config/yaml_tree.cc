/*
 * Turns a Document into a TreeNode value tree and then applies merge keys to it. TreeBuilder walks
 * the events recursively and expands each alias into a full copy of its anchored node, charging
 * one AliasBudget per tree. It types plain scalars, wraps tagged nodes, refuses duplicate keys,
 * and keeps a path of keys and indexes for messages. apply_merges then walks the built tree
 * without recursion. In each mapping it removes the "<<" entry and adds the entries it names that
 * the mapping lacks. KeyIndex gives both steps hashed key lookup through hash_of, which agrees
 * with TreeNode::operator==.
 */
#include "config/yaml_tree.h"

#include <cmath>
#include <functional>
#include <unordered_set>

#include "config/record_fields.h"
#include "config/yaml_scalars.h"

namespace tollmark::yaml {
namespace {

using Kind = TreeNode::Kind;

// Nodes that compare equal must hash equal. All NaNs therefore hash alike, -0.0 hashes as 0.0, and
// collections hash only their kind and size, leaving their contents to the equality test.
std::size_t hash_of(const TreeNode& n) {
  const std::size_t kind = static_cast<std::size_t>(n.kind) * 0x9E3779B97F4A7C15ull;
  switch (n.kind) {
    case Kind::Null:
      return kind;
    case Kind::Bool:
      return kind ^ n.boolean;
    case Kind::Int:
      return kind ^ std::hash<uint64_t>()(n.magnitude) ^ n.negative;
    case Kind::Float:
      if (std::isnan(n.number)) return kind;
      return kind ^ std::hash<double>()(n.number == 0 ? 0.0 : n.number);
    case Kind::Text:
      return kind ^ std::hash<std::string>()(n.text);
    case Kind::Sequence:
      return kind ^ n.items.size();
    case Kind::Mapping:
      return kind ^ n.entries.size();
    case Kind::Tagged:
      return kind ^ std::hash<std::string>()(n.text) ^ hash_of(n.items[0]);
  }
  return kind;
}

// The keys of one mapping, for finding an equal key without comparing with
// each: a mapping of many keys must not cost their square.
class KeyIndex {
 public:
  // The set stores indexes into `entries` and reaches the keys through a pointer to that vector,
  // so appending entries never leaves it stale. The vector must outlive the index, and entries are
  // only added or removed at the end.
  explicit KeyIndex(const std::vector<TreeEntry>& entries)
      : entries_(entries), set_(entries.size() * 2 + 8, Hash{&entries_}, Equal{&entries_}) {
    for (std::size_t i = 0; i < entries.size(); ++i) set_.insert(i);
  }
  // Whether an entry with that key is held; the key is that of the last entry,
  // which the caller has just appended.
  bool holds_last() const { return set_.count(entries_.size() - 1) != 0; }
  void add_last() { set_.insert(entries_.size() - 1); }

 private:
  struct Hash {
    const std::vector<TreeEntry>* entries;
    std::size_t operator()(std::size_t i) const { return hash_of((*entries)[i].key); }
  };
  struct Equal {
    const std::vector<TreeEntry>* entries;
    bool operator()(std::size_t a, std::size_t b) const {
      return (*entries)[a].key == (*entries)[b].key;
    }
  };
  const std::vector<TreeEntry>& entries_;
  std::unordered_set<std::size_t, Hash, Equal> set_;
};

// Gives the path label for a key; a key that is neither text nor tagged text shows as "?".
std::string label_of(const TreeNode& key) {
  switch (key.kind) {
    case Kind::Text:
      return key.text;
    case Kind::Tagged:
      return label_of(key.items[0]);
    default:
      return "?";
  }
}

// Typed scalars keep their source text for the message, except null, whose text is cleared; so
// "0x1F" shows as itself.
std::string describe_key(const TreeNode& key) {
  switch (key.kind) {
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "mapping";
    case Kind::Tagged:
      return describe_key(key.items[0]);
    default:
      return shown_text(key.text);
  }
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const Document& doc) : d_(doc) {}

  // alias_mark is the mark of the outermost alias being expanded. It lets a depth error deep
  // inside copied content point at the alias in the source. Expanding an alias does not add a
  // level.
  Result<TreeNode, YamlError> build(std::size_t index, std::size_t depth,
                                    const YamlMark* alias_mark, std::string& path) {
    const Event& e = d_.events[index];
    if (e.kind == EventKind::Alias) {
      if (auto spent = budget_.spend(d_, index); !spent) return err(std::move(spent.error()));
      return build(e.link, depth, alias_mark ? alias_mark : &e.mark, path);
    }
    Result<TreeNode, YamlError> node = TreeNode{};
    if (e.kind == EventKind::Scalar) {
      node = scalar(e);
    } else if (depth >= kMaxDepth) {
      return err(YamlError::message(
          "aliases nest the document deeper than " + std::to_string(kMaxDepth) + " levels",
          alias_mark ? *alias_mark : e.mark));
    } else if (e.kind == EventKind::SequenceStart) {
      node = sequence(index, depth, alias_mark, path);
    } else {
      node = mapping(index, depth, alias_mark, path);
    }
    // A tag wraps the typed node, so a tagged "1" becomes Tagged holding Int 1.
    if (!node || e.tag.empty()) return node;
    TreeNode tagged;
    tagged.kind = Kind::Tagged;
    tagged.text = e.tag;
    tagged.items.push_back(std::move(*node));
    return tagged;
  }

 private:
  // The order decides the type: null, then "true"/"false", then integer, then float, else text.
  // "yes" stays Text, "TRUE" is Bool, "0x1F" is Int 31, and "1.5" is Float. A TooLarge integer
  // falls through to parse_float.
  static TreeNode scalar(const Event& e) {
    TreeNode n;
    n.kind = Kind::Text;
    n.text = e.text;
    if (e.style != ScalarStyle::Plain) return n;
    Integer integer;
    if (is_null_word(e.text)) {
      n.kind = Kind::Null;
      n.text.clear();
    } else if (auto b = strict_bool_word(e.text)) {
      n.kind = Kind::Bool;
      n.boolean = *b;
    } else if (parse_integer(e.text, true, integer) == IntegerForm::Ok) {
      n.kind = Kind::Int;
      n.negative = integer.negative;
      n.magnitude = integer.magnitude;
    } else if (auto f = parse_float(e.text)) {
      n.kind = Kind::Float;
      n.number = *f;
    }
    return n;
  }

  Result<TreeNode, YamlError> sequence(std::size_t index, std::size_t depth,
                                       const YamlMark* alias_mark, std::string& path) {
    TreeNode n;
    n.kind = Kind::Sequence;
    const std::size_t path_size = path.size();
    // next() steps over whole child collections, so i visits only direct items.
    for (std::size_t i = index + 1; i != d_.events[index].link; i = d_.next(i)) {
      path += '[';
      path += std::to_string(n.items.size());
      path += ']';
      auto item = build(i, depth + 1, alias_mark, path);
      path.resize(path_size);
      if (!item) return err(std::move(item.error()));
      n.items.push_back(std::move(*item));
    }
    return n;
  }

  Result<TreeNode, YamlError> mapping(std::size_t index, std::size_t depth,
                                      const YamlMark* alias_mark, std::string& path) {
    TreeNode n;
    n.kind = Kind::Mapping;
    // The index refers to n.entries while it is still empty, and follows it as keys are added.
    KeyIndex keys(n.entries);
    const std::size_t path_size = path.size();
    for (std::size_t k = index + 1; k != d_.events[index].link;) {
      // The value's index is taken before the key is built; d_.next does not depend on the build.
      const std::size_t v = d_.next(k);
      auto key = build(k, depth + 1, alias_mark, path);
      if (!key) return err(std::move(key.error()));
      n.entries.push_back(TreeEntry{std::move(*key), TreeNode{}});
      // An equal earlier key fails at this key's event, which is the alias's mark when the key
      // came through one.
      if (keys.holds_last()) {
        return err(YamlError::message(
            config_fields::at_path(path, "duplicate key " + describe_key(n.entries.back().key)),
            d_.events[k].mark));
      }
      keys.add_last();
      // The path names this key only while its value is built; resize restores the parent's path.
      path = config_fields::key_path(path, label_of(n.entries.back().key));
      auto value = build(v, depth + 1, alias_mark, path);
      path.resize(path_size);
      if (!value) return err(std::move(value.error()));
      n.entries.back().value = std::move(*value);
      k = d_.next(v);
    }
    return n;
  }

  const Document& d_;
  AliasBudget budget_;
};

// Any Text spelled "<<" counts, quoted or plain; a tagged one does not.
bool is_merge_key(const TreeNode& key) {
  return key.kind == Kind::Text && key.text == "<<";
}

// Adds the entries whose keys the mapping does not hold yet.
void merge_entries(std::vector<TreeEntry>& into, std::vector<TreeEntry>&& from) {
  KeyIndex keys(into);
  for (TreeEntry& entry : from) {
    into.push_back(std::move(entry));
    if (keys.holds_last()) {
      into.pop_back();
    } else {
      keys.add_last();
    }
  }
}

// A tagged value, or a tagged item in a sequence, is refused even when it wraps a mapping.
Result<void, YamlError> merge_into(TreeNode& mapping, TreeNode&& value) {
  switch (value.kind) {
    case Kind::Mapping:
      merge_entries(mapping.entries, std::move(value.entries));
      return {};
    case Kind::Sequence:
      // From the last to the first: of several mappings that hold a key, the
      // last one gives its value.
      for (auto it = value.items.rbegin(); it != value.items.rend(); ++it) {
        switch (it->kind) {
          case Kind::Mapping:
            merge_entries(mapping.entries, std::move(it->entries));
            break;
          case Kind::Sequence:
            return err(YamlError::message("expected a mapping for merging, but found sequence"));
          case Kind::Tagged:
            return err(YamlError::message("unexpected tagged value in merge"));
          default:
            return err(YamlError::message("expected a mapping for merging, but found scalar"));
        }
      }
      return {};
    case Kind::Tagged:
      return err(YamlError::message("unexpected tagged value in merge"));
    default:
      return err(YamlError::message(
          "expected a mapping or list of mappings for merging, but found scalar"));
  }
}

}  // namespace

// Mappings compare entry by entry in order, so the same entries in another order are unequal. NaN
// equals NaN, and 0.0 equals -0.0.
bool TreeNode::operator==(const TreeNode& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return boolean == o.boolean;
    case Kind::Int:
      return negative == o.negative && magnitude == o.magnitude;
    case Kind::Float:
      return number == o.number || (std::isnan(number) && std::isnan(o.number));
    case Kind::Text:
      return text == o.text;
    case Kind::Sequence:
    case Kind::Tagged:
      return text == o.text && items == o.items;
    case Kind::Mapping:
      if (entries.size() != o.entries.size()) return false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].key == o.entries[i].key) || !(entries[i].value == o.entries[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// A fresh builder per call gives each tree its own alias budget.
Result<TreeNode, YamlError> build_tree(const Document& doc) {
  std::string path;
  return TreeBuilder(doc).build(doc.root(), 0, nullptr, path);
}

Result<void, YamlError> apply_merges(TreeNode& root) {
  // A walk with its own list of nodes still to visit: each mapping is merged
  // once, before its values (its own and the merged ones) are visited.
  std::vector<TreeNode*> to_visit{&root};
  while (!to_visit.empty()) {
    TreeNode* node = to_visit.back();
    to_visit.pop_back();
    switch (node->kind) {
      case Kind::Sequence:
      case Kind::Tagged:
        for (TreeNode& item : node->items) to_visit.push_back(&item);
        break;
      case Kind::Mapping: {
        auto& entries = node->entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (!is_merge_key(entries[i].key)) continue;
          // The value is moved out before the erase shifts the entries after it. The merged
          // entries land after the mapping's own entries.
          TreeNode value = std::move(entries[i].value);
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
          if (auto merged = merge_into(*node, std::move(value)); !merged) return merged;
          // Building refuses duplicate keys, so the mapping as built has no second "<<" entry to
          // look for.
          break;
        }
        // Pointers into entries stay valid because this mapping is not changed again once its
        // values are queued.
        for (TreeEntry& entry : entries) to_visit.push_back(&entry.value);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

}  // namespace tollmark::yaml
