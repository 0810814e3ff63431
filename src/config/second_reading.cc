/*
 * Builds a typed tree from the document, applies its merge keys, and maps the tree onto Config
 * through RecordMapper with a TreeReading. Each tree node already carries a kind (null, bool, int,
 * float, text, sequence, mapping or tagged), and each read accepts only its own kind, except that
 * an integer also reads as a float. Tags are looked through. Errors hold only their text, with no
 * mark. for_each_entry does not look for repeated keys itself, so a repeated known key fails
 * through RecordMapper's seen flags.
 */
#include "config/second_reading.h"

#include "config/record_fields.h"
#include "config/yaml_scalars.h"
#include "config/yaml_tree.h"

namespace tollmark {
namespace {

using yaml::TreeNode;
using Kind = TreeNode::Kind;
using Status = Result<void, YamlError>;

class TreeReading {
 public:
  using Node = const TreeNode*;

  // A tagged node is read as the node it marks.
  Result<Node, YamlError> resolve(Node n) const {
    while (n->kind == Kind::Tagged) n = &n->items[0];
    return n;
  }

  // Only Null counts as empty; an empty mapping is a Mapping and is read through its zero entries.
  bool is_empty(Node n) const { return n->kind == Kind::Null; }
  bool is_mapping(Node n) const { return n->kind == Kind::Mapping; }
  bool is_sequence(Node n) const { return n->kind == Kind::Sequence; }

  template <class F>
  Status for_each_item(Node seq, F f) const {
    for (const TreeNode& item : seq->items) {
      if (Status s = f(&item); !s) return s;
    }
    return {};
  }

  template <class F>
  Status for_each_entry(Node map, const std::string& path, F f) const {
    for (const yaml::TreeEntry& entry : map->entries) {
      // Keys are read through tags, and only Text keys pass, so an Int key fails with "expected
      // field identifier".
      Node key = *resolve(&entry.key);
      if (key->kind != Kind::Text) return err(type_error(key, config_fields::kExpectKey, path));
      // The value is passed unresolved, since RecordMapper's read_value resolves it.
      if (Status s = f(key->text, key, &entry.value); !s) return s;
    }
    return {};
  }

  Status read_text(Node n, std::string& out, const std::string& path) const {
    // A node typed Int or Bool fails here, whereas the first reading would take its text.
    if (n->kind != Kind::Text) return err(type_error(n, config_fields::kExpectText, path));
    out = n->text;
    return {};
  }

  Status read_optional_text(Node n, std::optional<std::string>& out,
                            const std::string& path) const {
    if (n->kind == Kind::Null) {
      out.reset();
      return {};
    }
    if (n->kind != Kind::Text) return err(type_error(n, config_fields::kExpectOptionalText, path));
    out = n->text;
    return {};
  }

  Status read_bool(Node n, bool& out, const std::string& path) const {
    if (n->kind != Kind::Bool) return err(type_error(n, config_fields::kExpectBool, path));
    out = n->boolean;
    return {};
  }

  Status read_unsigned(Node n, unsigned bits, uint64_t& out, const std::string& path) const {
    const std::string expected = config_fields::expect_unsigned(bits);
    if (n->kind != Kind::Int) return err(type_error(n, expected, path));
    // A negative integer fails as a value error. For 8 bits, 256 >> 8 is 1 and fails.
    if (n->negative || (bits < 64 && n->magnitude >> bits != 0)) {
      return err(
          YamlError::message(config_fields::invalid_value_text(path, describe(n), expected)));
    }
    out = n->magnitude;
    return {};
  }

  Status read_float(Node n, float& out, const std::string& path) const {
    if (n->kind == Kind::Float) {
      out = static_cast<float>(n->number);
    } else if (n->kind == Kind::Int) {
      // The sign is applied after converting the magnitude, so -3 becomes -3.0f. Large magnitudes
      // round to the nearest float.
      out = n->negative ? -static_cast<float>(n->magnitude) : static_cast<float>(n->magnitude);
    } else {
      return err(type_error(n, config_fields::kExpectFloat, path));
    }
    return {};
  }

  YamlError type_error(Node n, std::string_view expected, const std::string& path) const {
    return YamlError::message(config_fields::invalid_type_text(path, describe(n), expected));
  }
  // The node is unused because messages from this reading carry no mark.
  YamlError missing_field(Node, std::string_view key, const std::string& path) const {
    return YamlError::message(config_fields::missing_field_text(path, key));
  }
  YamlError duplicate_field(Node, std::string_view key, const std::string& path) const {
    return YamlError::message(config_fields::duplicate_field_text(path, key));
  }

 private:
  // Bool, Int and Float show the node's text in backticks, e.g. "integer `8080`"; Text uses
  // shown_text instead.
  static std::string describe(Node n) {
    switch (n->kind) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return "boolean `" + n->text + "`";
      case Kind::Int:
        return "integer `" + n->text + "`";
      case Kind::Float:
        return "floating point `" + n->text + "`";
      case Kind::Text:
        return "string " + yaml::shown_text(n->text);
      case Kind::Sequence:
        return "sequence";
      case Kind::Mapping:
        return "mapping";
      case Kind::Tagged:
        return "tagged value";
    }
    return "value";
  }
};

}  // namespace

Result<Config, YamlError> second_reading(const yaml::Document& doc) {
  auto tree = yaml::build_tree(doc);
  if (!tree) return err(std::move(tree.error()));
  // Every merge is applied to the whole tree before any record is read, and a failed merge ends
  // the reading with its error.
  if (auto merged = yaml::apply_merges(*tree); !merged) return err(std::move(merged.error()));
  TreeReading reading;
  // Tags around the root are unwrapped only for this check; read_root receives the raw tree and
  // resolves it again.
  const TreeNode* root = *reading.resolve(&*tree);
  if (!reading.is_empty(root) && !reading.is_mapping(root)) {
    return err(reading.type_error(root, "struct Config", std::string()));
  }
  return config_fields::RecordMapper<TreeReading>(reading).read_root(&*tree);
}

}  // namespace tollmark
