/*
 * Reads a parsed event document straight into a Config by handing RecordMapper an EventReading
 * that walks the flat event list. A mapping or sequence is a start event whose link is the index
 * where its children stop, and d_.next steps from one node to the one after it. Aliases are
 * followed through one AliasBudget that lasts as long as the reading, so every alias met anywhere
 * in the document draws on it. Booleans and numbers come only from plain scalars, while any
 * scalar, quoted or not, reads as text. Errors carry the offending event's mark and a path such as
 * "server.bind".
 */
#include "config/first_reading.h"

#include <unordered_set>

#include "config/record_fields.h"
#include "config/yaml_scalars.h"

namespace tollmark {
namespace {

using config_fields::at_path;
using yaml::EventKind;
using yaml::ScalarStyle;
using Status = Result<void, YamlError>;

class EventReading {
 public:
  using Node = std::size_t;

  explicit EventReading(const yaml::Document& doc) : d_(doc) {}

  // Only one step is taken: an alias's link is the node it stands for, and any other node is
  // returned as it is. Each alias is first charged to budget_, and a refused spend ends the
  // reading with that error.
  Result<Node, YamlError> resolve(Node n) {
    if (d_.events[n].kind != EventKind::Alias) return n;
    if (auto spent = budget_.spend(d_, n); !spent) return err(std::move(spent.error()));
    return d_.events[n].link;
  }

  bool is_empty(Node n) const { return d_.is_plain_empty(n); }
  bool is_mapping(Node n) const { return d_.events[n].kind == EventKind::MappingStart; }
  bool is_sequence(Node n) const { return d_.events[n].kind == EventKind::SequenceStart; }

  template <class F>
  Status for_each_item(Node seq, F f) {
    // Items start right after the start event, and d_.next moves from one item to the next, so f
    // sees only the sequence's direct items.
    for (Node i = seq + 1; i != d_.events[seq].link; i = d_.next(i)) {
      if (Status s = f(i); !s) return s;
    }
    return {};
  }

  // Keys are scalars (through aliases too), compared by their text whatever
  // their quoting; a text that comes twice fails, known to the record or not.
  template <class F>
  Status for_each_entry(Node map, const std::string& path, F f) {
    // The views point into the document's event texts, which outlive the loop.
    std::unordered_set<std::string_view> seen;
    // Entries come as key, value pairs, so the key of the next pair is the node after this value;
    // the loop ends at the mapping's link.
    for (Node key = map + 1; key != d_.events[map].link;) {
      const Node value = d_.next(key);
      // An aliased key is compared by the text it leads to, but a duplicate is reported at the key
      // as written.
      auto resolved = resolve(key);
      if (!resolved) return err(std::move(resolved.error()));
      const yaml::Event& k = d_.events[*resolved];
      if (k.kind != EventKind::Scalar) {
        return err(type_error(*resolved, config_fields::kExpectKey, path));
      }
      // The test runs before f, so a key that no record names still fails when repeated. The
      // quoted key "bind" and the plain key bind count as the same key.
      if (!seen.insert(k.text).second) {
        return err(YamlError::message(at_path(path, "duplicate key " + yaml::shown_text(k.text)),
                                      d_.events[key].mark));
      }
      // f receives the key node before resolution, for duplicate_field's mark, and the raw value;
      // RecordMapper resolves the value itself.
      if (Status s = f(k.text, key, value); !s) return s;
      key = d_.next(value);
    }
    return {};
  }

  Status read_text(Node n, std::string& out, const std::string& path) const {
    // Any scalar style is accepted, so a plain 8080 is read as the text "8080".
    if (!scalar(n)) return err(type_error(n, config_fields::kExpectText, path));
    out = d_.events[n].text;
    return {};
  }

  Status read_optional_text(Node n, std::optional<std::string>& out,
                            const std::string& path) const {
    if (!scalar(n)) return err(type_error(n, config_fields::kExpectOptionalText, path));
    // Only a plain null word clears the value; a quoted "null" stays the text null.
    if (plain(n) && yaml::is_null_word(d_.events[n].text)) {
      out.reset();
    } else {
      out = d_.events[n].text;
    }
    return {};
  }

  Status read_bool(Node n, bool& out, const std::string& path) const {
    // A quoted "true" is a type error here; a plain word that broad_bool_word does not know is a
    // value error instead.
    if (!plain(n)) return err(type_error(n, config_fields::kExpectBool, path));
    const auto word = yaml::broad_bool_word(d_.events[n].text);
    if (!word) return err(value_error(n, config_fields::kExpectBool, path));
    out = *word;
    return {};
  }

  Status read_unsigned(Node n, unsigned bits, uint64_t& out, const std::string& path) const {
    const std::string expected = config_fields::expect_unsigned(bits);
    if (!plain(n)) return err(type_error(n, expected, path));
    yaml::Integer value;
    // The bits < 64 guard avoids shifting a 64-bit value by 64, which C++ leaves undefined, so
    // every parsed magnitude fits 64 bits. For 8 bits, 300 >> 8 is 1 and fails, while 255 >> 8 is
    // 0 and passes.
    if (yaml::parse_integer(d_.events[n].text, false, value) != yaml::IntegerForm::Ok ||
        (bits < 64 && value.magnitude >> bits != 0)) {
      return err(value_error(n, expected, path));
    }
    out = value.magnitude;
    return {};
  }

  Status read_float(Node n, float& out, const std::string& path) const {
    if (!plain(n)) return err(type_error(n, config_fields::kExpectFloat, path));
    const auto value = yaml::parse_float(d_.events[n].text);
    if (!value) return err(value_error(n, config_fields::kExpectFloat, path));
    // The parsed value is narrowed to float, so digits beyond float precision are dropped.
    out = static_cast<float>(*value);
    return {};
  }

  YamlError type_error(Node n, std::string_view expected, const std::string& path) const {
    return YamlError::message(config_fields::invalid_type_text(path, describe(n), expected),
                              d_.events[n].mark);
  }
  YamlError missing_field(Node map, std::string_view key, const std::string& path) const {
    return YamlError::message(config_fields::missing_field_text(path, key), d_.events[map].mark);
  }
  YamlError duplicate_field(Node key_node, std::string_view key, const std::string& path) const {
    return YamlError::message(config_fields::duplicate_field_text(path, key),
                              d_.events[key_node].mark);
  }

 private:
  bool scalar(Node n) const { return d_.events[n].kind == EventKind::Scalar; }
  bool plain(Node n) const { return scalar(n) && d_.events[n].style == ScalarStyle::Plain; }

  YamlError value_error(Node n, std::string_view expected, const std::string& path) const {
    return YamlError::message(config_fields::invalid_value_text(path, describe(n), expected),
                              d_.events[n].mark);
  }

  // A plain abc is described as an unquoted scalar and a quoted one as a string, both followed by
  // shown_text of the text.
  std::string describe(Node n) const {
    const yaml::Event& e = d_.events[n];
    switch (e.kind) {
      case EventKind::SequenceStart:
        return "sequence";
      case EventKind::MappingStart:
        return "mapping";
      case EventKind::Alias:
        return "alias";
      default:
        break;
    }
    return (e.style == ScalarStyle::Plain ? "unquoted scalar " : "string ") +
           yaml::shown_text(e.text);
  }

  // Only a reference is held, so the document must outlive this reading.
  const yaml::Document& d_;
  yaml::AliasBudget budget_;
};

}  // namespace

Result<Config, YamlError> first_reading(const yaml::Document& doc) {
  EventReading reading(doc);
  // The root is a mapping or nothing at all; a plain "~" or "null" root is left
  // to the second reading, which takes it as nothing.
  const std::size_t root = doc.root();
  if (!reading.is_empty(root) && !reading.is_mapping(root)) {
    // The path is empty, so at_path adds no prefix, e.g. "invalid type: sequence, expected struct
    // Config".
    return err(reading.type_error(root, "struct Config", std::string()));
  }
  return config_fields::RecordMapper<EventReading>(reading).read_root(root);
}

}  // namespace tollmark
