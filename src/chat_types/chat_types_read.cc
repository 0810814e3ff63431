// Reading the chat records straight from the body bytes.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chat_types/chat_types.h"
#include "json/json_reader.h"

namespace tollmark {

using json_detail::PathNode;
using json_detail::read_whole;
using json_detail::Reader;
using json_detail::Syntax;

namespace {

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key);
  out += '`';
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out.append(key);
  out += '`';
  return out;
}

std::string struct_name(std::string_view name) {
  std::string out = "struct ";
  out.append(name);
  return out;
}

// One declared key of a record and the reader of its value, read(path).
// A required key must be present in the object form.
template <bool Required, class Read>
struct Field {
  static constexpr bool kRequired = Required;
  std::string_view key;
  Read read;
};

template <class Read>
Field<false, Read> field(std::string_view key, Read read) {
  return {key, std::move(read)};
}

template <class Read>
Field<true, Read> required_field(std::string_view key, Read read) {
  return {key, std::move(read)};
}

// The declared keys of a record, in the order of its positional form. The
// lookups unfold into one comparison per key with its reader in place, and
// which keys are required is known when the reader is compiled, so a table
// reads as fast as a switch on the key's position.
template <class... Fields>
class FieldTable {
 public:
  static constexpr size_t kSize = sizeof...(Fields);

  explicit FieldTable(Fields... fields) : fields_(std::move(fields)...) {}

  // Calls found(index, read) for the field named `key` and returns its result
  // (0 or 1); -1 when no field has that name.
  template <class Found>
  int find(std::string_view key, Found&& found) const {
    return find_from<0>(key, found);
  }

  bool read(size_t i, const PathNode& path) const { return read_from<0>(i, path); }

  // The first required key that `seen` leaves out, if any.
  std::optional<std::string_view> first_missing(const std::array<bool, kSize>& seen) const {
    return missing_from<0>(seen);
  }

 private:
  template <size_t I, class Found>
  int find_from(std::string_view key, Found& found) const {
    if constexpr (I == kSize) {
      return -1;
    } else {
      const auto& f = std::get<I>(fields_);
      if (key == f.key) return found(I, f.read) ? 1 : 0;
      return find_from<I + 1>(key, found);
    }
  }

  template <size_t I>
  bool read_from(size_t i, const PathNode& path) const {
    if constexpr (I == kSize) {
      return false;
    } else {
      if (i == I) return std::get<I>(fields_).read(path);
      return read_from<I + 1>(i, path);
    }
  }

  template <size_t I>
  std::optional<std::string_view> missing_from(const std::array<bool, kSize>& seen) const {
    if constexpr (I == kSize) {
      return std::nullopt;
    } else {
      const auto& f = std::get<I>(fields_);
      if constexpr (std::decay_t<decltype(f)>::kRequired) {
        if (!seen[I]) return f.key;
      }
      return missing_from<I + 1>(seen);
    }
  }

  std::tuple<Fields...> fields_;
};

// The object form shared by open and closed records: each declared key at
// most once, its value read by the table's reader; every other key is handed,
// after its colon, to undeclared(key, path); at the closing brace the required
// keys must have been seen.
template <class Table, class Undeclared>
bool read_record_object(Reader& r, const PathNode& path, const Table& fields,
                        Undeclared&& undeclared) {
  if (!r.enter(path)) return false;
  r.bump();
  std::array<bool, Table::kSize> seen{};
  bool ok = r.visit_object(path, [&](std::string_view key) {
    int found = fields.find(key, [&](size_t i, const auto& read) {
      if (seen[i]) return r.data_after_object_end(duplicate_field(key), path);
      seen[i] = true;
      if (!r.colon(path)) return false;
      return read(path.key_child(key));
    });
    if (found >= 0) return found == 1;
    if (!r.colon(path)) return false;
    return undeclared(key, path.key_child(key));
  });
  if (!ok) return false;
  r.bump();  // the closing brace
  if (auto missing = fields.first_missing(seen)) {
    return r.data_here(missing_field(*missing), path);
  }
  r.leave();
  return true;
}

// The object form of a record whose undeclared keys go, each value read by
// keep(value, path), to `extra`, which is still empty.
template <class Table, class Keep>
bool read_keeping_object(Reader& r, const PathNode& path, const Table& fields, JsonObject& extra,
                         Keep&& keep) {
  bool ok = read_record_object(r, path, fields, [&](std::string_view key, const PathNode& child) {
    return keep(Reader::append_entry(extra, key), child);
  });
  if (!ok) return false;
  Reader::finish_object(extra);
  return true;
}

// A record read from an object only; every undeclared key is kept in `extra`.
template <class Table>
bool read_open_record(Reader& r, const PathNode& path, std::string_view name, JsonObject& extra,
                      const Table& fields) {
  r.skip_ws();
  int c = r.peek();
  if (c != '{') {
    if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue, path);
    return r.invalid_type(struct_name(name), path);
  }
  return read_keeping_object(r, path, fields, extra, [&](JsonValue& value, const PathNode& child) {
    return r.parse_any(value, child);
  });
}

// The value of a closed record's undeclared key fails as a value that nothing
// keeps fails, and is then read again to be kept.
bool check_then_keep(Reader& r, JsonValue& value, const PathNode& path) {
  const char* start = r.position();
  if (!r.skip_value(path)) return false;
  r.rewind(start);
  return r.parse_any(value, path);
}

// A record read from an object (undeclared keys kept in `extra`) or from an
// array that gives every field in the table's order, an optional one as null.
template <class Table>
bool read_closed_record(Reader& r, const PathNode& path, std::string_view name, JsonObject& extra,
                        const Table& fields) {
  constexpr size_t N = Table::kSize;
  r.skip_ws();
  int c = r.peek();
  if (c == '[') {
    if (!r.enter(path)) return false;
    r.bump();
    for (size_t i = 0; i < N; ++i) {
      int next = r.next_element(path, i == 0);
      if (next < 0) return false;
      if (next == 0) {
        std::string message = "invalid length " + std::to_string(i) + ", expected struct ";
        message.append(name);
        message += " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
        return r.data_after_array_end(std::move(message), path);
      }
      if (!fields.read(i, path.index_child(i))) return false;
    }
    if (!r.end_positional(path)) return false;
    r.leave();
    return true;
  }
  if (c == '{') {
    return read_keeping_object(
        r, path, fields, extra,
        [&](JsonValue& value, const PathNode& child) { return check_then_keep(r, value, child); });
  }
  if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue, path);
  return r.invalid_type(struct_name(name), path);
}

// Reads an optional value: null leaves `out` empty, anything else is read into
// a new value by read(value, path).
template <class T, class Read>
bool read_optional(Reader& r, const PathNode& path, std::optional<T>& out, Read&& read) {
  int null = r.read_null(path);
  if (null < 0) return false;
  if (null == 1) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(value, path)) return false;
  out = std::move(value);
  return true;
}

// Before the first element of a list that usually holds several: room for
// some at once, where growing one at a time would move them every time.
template <class T>
void reserve_first(std::vector<T>& list) {
  if (list.empty()) list.reserve(8);
}

bool read_string_list(Reader& r, const PathNode& path, std::vector<std::string>& out) {
  return r.read_sequence(path, [&](const PathNode& element) {
    out.emplace_back();
    return r.read_string(out.back(), element);
  });
}

// ---- tools and tool calls ----

// The reader of a field that holds a text.
auto text_reader(Reader& r, std::string& out) {
  return [&r, &out](const PathNode& p) { return r.read_string(out, p); };
}

// The reader of a field that may be null, each other value read by
// read(value, path).
template <class T, class Read>
auto optional_reader(Reader& r, std::optional<T>& out, Read read) {
  return [&r, &out, read](const PathNode& p) { return read_optional(r, p, out, read); };
}

// A tool's description and parameters may be left out; parameters given as
// null stay null.
bool read_tool_function(Reader& r, const PathNode& path, ToolFunction& out) {
  return read_closed_record(
      r, path, "ToolFunction", out.extra,
      FieldTable(required_field("name", text_reader(r, out.name)),
                 field("description", optional_reader(r, out.description,
                                                      [&](std::string& s, const PathNode& q) {
                                                        return r.read_string(s, q);
                                                      })),
                 field("parameters", [&](const PathNode& p) {
                   return r.parse_any(out.parameters.emplace(), p);
                 })));
}

bool read_tool(Reader& r, const PathNode& path, Tool& out) {
  return read_closed_record(r, path, "Tool", out.extra,
                            FieldTable(required_field("type", text_reader(r, out.type)),
                                       required_field("function", [&](const PathNode& p) {
                                         return read_tool_function(r, p, out.function);
                                       })));
}

bool read_tool_call_function(Reader& r, const PathNode& path, ToolCallFunction& out) {
  return read_closed_record(r, path, "ToolCallFunction", out.extra,
                            FieldTable(required_field("name", text_reader(r, out.name)),
                                       required_field("arguments", text_reader(r, out.arguments))));
}

bool read_tool_call(Reader& r, const PathNode& path, ToolCall& out) {
  return read_closed_record(r, path, "ToolCall", out.extra,
                            FieldTable(required_field("id", text_reader(r, out.id)),
                                       required_field("type", text_reader(r, out.type)),
                                       required_field("function", [&](const PathNode& p) {
                                         return read_tool_call_function(r, p, out.function);
                                       })));
}

// "include_usage" may be left out: the streaming road then asks for usage.
bool read_stream_options(Reader& r, const PathNode& path, StreamOptions& out) {
  return read_closed_record(
      r, path, "StreamOptions", out.extra,
      FieldTable(field("include_usage",
                       optional_reader(r, out.include_usage, [&](bool& b, const PathNode& q) {
                         return r.read_bool(b, q);
                       }))));
}

// ---- either-form values ----
//
// An either-form value is matched while it is read, without a tree: each
// matcher below reads one whole value, checked exactly as a generic value is
// (so its syntax failures, paths and positions are those of a generic value),
// and returns kFits, kDoesNotFit or kFailed. Once a part does not fit, the rest
// is only checked.

constexpr int kFailed = -1;
constexpr int kDoesNotFit = 0;
constexpr int kFits = 1;

int drop(Reader& r, const PathNode& path) {
  return r.drop_any(path) ? kDoesNotFit : kFailed;
}

int match_string(Reader& r, const PathNode& path, std::string& out) {
  r.skip_ws();
  if (r.peek() != '"') return drop(r, path);
  r.bump();
  return r.parse_string(out, path) ? kFits : kFailed;
}

// Reads an array, calling on_element(index, path) for each element, or an
// object, calling on_key(key, path) for each key after its colon; both read the
// value and return false on failure. Any other value is dropped (kDoesNotFit).
// `count` is the number of elements of an array, kObject for an object.
constexpr size_t kObject = static_cast<size_t>(-1);

template <class OnElement, class OnKey>
int visit_container(Reader& r, const PathNode& path, size_t& count, OnElement&& on_element,
                    OnKey&& on_key) {
  count = 0;
  r.skip_ws();
  int c = r.peek();
  if (c != '[' && c != '{') return drop(r, path);
  if (!r.enter(path)) return kFailed;
  r.bump();
  bool ok;
  if (c == '[') {
    ok = r.visit_array(path, [&](const PathNode& element) { return on_element(count++, element); });
  } else {
    ok = r.visit_object(path, [&](std::string_view key) {
      return r.colon(path) && on_key(key, path.key_child(key));
    });
    if (ok) r.bump();  // the closing brace
    count = kObject;
  }
  if (!ok) return kFailed;
  r.leave();
  return kFits;
}

// The fields of a closed record: an object whose keys of `keys` come at most
// once (other keys are dropped, and `undeclared` tells whether there were any),
// each read by field(i, path), or a positional array of exactly N values.
// `present` tells which fields were given.
template <size_t N, class Field>
int match_record(Reader& r, const PathNode& path, const std::array<std::string_view, N>& keys,
                 std::array<bool, N>& present, bool& undeclared, Field&& field) {
  present.fill(false);
  undeclared = false;
  bool fits = true;
  auto take = [&](int m) {
    if (m == kDoesNotFit) fits = false;
    return m != kFailed;
  };
  size_t count = 0;
  int m = visit_container(
      r, path, count,
      [&](size_t i, const PathNode& element) {
        if (i >= N || !fits) {
          fits = false;
          return r.drop_any(element);
        }
        present[i] = true;
        return take(field(i, element));
      },
      [&](std::string_view key, const PathNode& child) {
        for (size_t i = 0; i < N; ++i) {
          if (key != keys[i]) continue;
          if (present[i]) fits = false;
          present[i] = true;
          return fits ? take(field(i, child)) : r.drop_any(child);
        }
        undeclared = true;
        return r.drop_any(child);
      });
  if (m != kFits) return m;
  return fits && (count == kObject || count == N) ? kFits : kDoesNotFit;
}

// Reads once more the object that begins at `start`, already matched, into
// `extra`, still empty: the keys that are not in `keys`, in their order. The matching pass
// dropped them, so that nothing is built for a value that does not fit; it
// also checked them, so this pass does not fail.
template <size_t N>
bool keep_undeclared(Reader& r, const char* start, const PathNode& path,
                     const std::array<std::string_view, N>& keys, JsonObject& extra) {
  const char* end = r.position();
  r.rewind(start);
  r.skip_ws();
  if (!r.enter(path)) return false;
  r.bump();
  bool ok = r.visit_object(path, [&](std::string_view key) {
    if (!r.colon(path)) return false;
    PathNode child = path.key_child(key);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return r.drop_any(child);
    return r.parse_any(Reader::append_entry(extra, key), child);
  });
  if (!ok) return false;
  r.leave();
  Reader::finish_object(extra);
  r.rewind(end);
  return true;
}

int match_image_url(Reader& r, const PathNode& path, ImageUrl& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"url", "detail"};
  std::array<bool, 2> present;
  bool undeclared = false;
  r.skip_ws();
  const char* start = r.position();
  int m = match_record(r, path, kKeys, present, undeclared, [&](size_t i, const PathNode& p) {
    if (i == 0) return match_string(r, p, out.url);
    int null = r.read_null(p);
    if (null != 0) return null < 0 ? kFailed : kFits;
    return match_string(r, p, out.detail.emplace());
  });
  if (m != kFits) return m;
  if (!present[0]) return kDoesNotFit;
  if (undeclared && !keep_undeclared(r, start, path, kKeys, out.extra)) return kFailed;
  return kFits;
}

// The variant a content part's "type" names: 0 for a text part, 1 for an image
// part, by tag or by position; kOtherType for any other text; -1 for any other
// value; kTagFailed on failure.
constexpr int kOtherType = 2;
constexpr int kTagFailed = kFailed - 1;

int read_content_part_tag(Reader& r, const PathNode& path) {
  r.skip_ws();
  int c = r.peek();
  if (c == '"') {
    r.bump();
    std::string storage;
    std::string_view tag;
    if (!r.parse_key(tag, storage, path)) return kTagFailed;
    return tag == "text" ? 0 : tag == "image_url" ? 1 : kOtherType;
  }
  if (c >= '0' && c <= '9') {
    json_detail::Number n;
    if (!r.parse_number(true, n, path)) return kTagFailed;
    return n.kind == json_detail::Number::Kind::Unsigned && n.u <= 1 ? static_cast<int>(n.u) : -1;
  }
  return r.drop_any(path) ? -1 : kTagFailed;
}

// A content part: an object holding "type" once and, for a text or image part,
// the variant's one field once; or the positional array [type, field]. Other
// keys of the object are kept, and a part of another type is kept whole.
int match_content_part(Reader& r, const PathNode& path, ContentPart& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"text", "image_url"};
  r.skip_ws();
  const char* start = r.position();
  int variant = -1;
  size_t tags = 0;
  bool undeclared = false;
  // Both fields are read as they come, since "type" may follow them.
  std::array<size_t, 2> counts{};
  std::array<bool, 2> fit{};
  ContentPart::Text text;
  ContentPart::ImageUrl image;
  auto read_field = [&](int which, const PathNode& p) {
    int m = which == 0 ? match_string(r, p, text.text) : match_image_url(r, p, image.image_url);
    fit[static_cast<size_t>(which)] = m == kFits;
    return m != kFailed;
  };
  auto read_tag = [&](const PathNode& p) {
    ++tags;
    variant = read_content_part_tag(r, p);
    return variant != kTagFailed;
  };
  size_t count = 0;
  int m = visit_container(
      r, path, count,
      [&](size_t i, const PathNode& element) {
        if (i == 0) return read_tag(element);
        if (i > 1 || variant < 0 || variant == kOtherType) return r.drop_any(element);
        counts[static_cast<size_t>(variant)] = 1;
        return read_field(variant, element);
      },
      [&](std::string_view key, const PathNode& child) {
        if (key == "type") return tags > 0 ? r.drop_any(child) && ++tags : read_tag(child);
        int which = key == kFields[0] ? 0 : key == kFields[1] ? 1 : -1;
        if (which < 0) {
          undeclared = true;
          return r.drop_any(child);
        }
        if (counts[static_cast<size_t>(which)]++ > 0) return r.drop_any(child);
        return read_field(which, child);
      });
  if (m != kFits) return m;
  if ((count != kObject && count != 2) || tags != 1 || variant < 0) return kDoesNotFit;
  if (variant == kOtherType) {
    if (count != kObject) return kDoesNotFit;
    const char* end = r.position();
    r.rewind(start);
    JsonValue whole;
    if (!r.parse_any(whole, path)) return kFailed;
    r.rewind(end);
    out.value = ContentPart::Other{std::move(whole.as_object())};
    return kFits;
  }
  auto v = static_cast<size_t>(variant);
  if (counts[v] != 1 || !fit[v]) return kDoesNotFit;
  // The other variant's field is one more key that this part does not name.
  if (undeclared || counts[1 - v] > 0) {
    const std::array<std::string_view, 2> named = {"type", kFields[v]};
    if (!keep_undeclared(r, start, path, named, variant == 0 ? text.extra : image.extra)) {
      return kFailed;
    }
  }
  if (variant == 0) {
    out.value = std::move(text);
  } else {
    out.value = std::move(image);
  }
  return kFits;
}

// The list form of a content; the text form is taken before this is reached.
int match_message_content(Reader& r, const PathNode& path, MessageContent& out) {
  r.skip_ws();
  if (r.peek() != '[') return drop(r, path);
  if (!r.enter(path)) return kFailed;
  r.bump();
  std::vector<ContentPart> parts;
  bool fits = true;
  bool ok = r.visit_array(path, [&](const PathNode& element) {
    if (!fits) return r.drop_any(element);
    int m = match_content_part(r, element, parts.emplace_back());
    if (m == kDoesNotFit) {
      fits = false;
      parts = {};
    }
    return m != kFailed;
  });
  if (!ok) return kFailed;
  r.leave();
  if (!fits) return kDoesNotFit;
  out = MessageContent::parts(std::move(parts));
  return kFits;
}

// The named form of a tool choice; the mode text is taken before this is reached.
int match_tool_choice(Reader& r, const PathNode& path, ToolChoice& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "function"};
  static constexpr std::array<std::string_view, 1> kFunctionKeys = {"name"};
  ToolChoiceObject object;
  std::array<bool, 2> present;
  bool undeclared = false;
  r.skip_ws();
  const char* start = r.position();
  int m = match_record(r, path, kKeys, present, undeclared, [&](size_t i, const PathNode& p) {
    if (i == 0) return match_string(r, p, object.type);
    std::array<bool, 1> name_present;
    bool function_undeclared = false;
    r.skip_ws();
    const char* function_start = r.position();
    int f = match_record(
        r, p, kFunctionKeys, name_present, function_undeclared,
        [&](size_t, const PathNode& q) { return match_string(r, q, object.function.name); });
    if (f != kFits) return f;
    if (!name_present[0]) return kDoesNotFit;
    if (function_undeclared &&
        !keep_undeclared(r, function_start, p, kFunctionKeys, object.function.extra)) {
      return kFailed;
    }
    return kFits;
  });
  if (m != kFits) return m;
  if (!present[0] || !present[1]) return kDoesNotFit;
  if (undeclared && !keep_undeclared(r, start, path, kKeys, object.extra)) return kFailed;
  out = ToolChoice::named(std::move(object));
  return kFits;
}

// An either-form value: a string is the first form straight away; anything else
// is matched against the second form as it is read.
template <class T, class Match>
bool read_either(Reader& r, const PathNode& path, T& out, std::string_view type_name, Match&& match,
                 T (*from_text)(std::string)) {
  Reader::GenericValue whole = r.generic_value_at(path);
  r.skip_ws();
  if (r.peek() == '"') {
    r.bump();
    std::string text;
    if (!r.parse_string(text, path)) return false;
    out = from_text(std::move(text));
    return true;
  }
  int m = match(r, path, out);
  if (m == kFits) return true;
  if (m == kFailed) return false;
  std::string message = "data did not match any variant of untagged enum ";
  message.append(type_name);
  return r.data_after_object_end(std::move(message), path);
}

// ---- messages ----

bool role_from_name(std::string_view name, Role& out) {
  static constexpr std::array<std::pair<std::string_view, Role>, 5> kRoles = {{
      {"system", Role::System},
      {"user", Role::User},
      {"assistant", Role::Assistant},
      {"tool", Role::Tool},
      {"developer", Role::Developer},
  }};
  for (const auto& [text, role] : kRoles) {
    if (name == text) {
      out = role;
      return true;
    }
  }
  return false;
}

std::string unknown_role(std::string_view name) {
  std::string out = "unknown variant `";
  out.append(name);
  out += "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`";
  return out;
}

// A role is its name as a string, or an object whose one key is its name with
// the value null. Any other JSON is not even accepted as well-formed here.
bool read_role(Reader& r, const PathNode& path, Role& out) {
  r.skip_ws();
  int c = r.peek();
  std::string storage;
  std::string_view name;
  if (c == '"') {
    r.bump();
    if (!r.parse_key(name, storage, path)) return false;
    return role_from_name(name, out) || r.data_here(unknown_role(name), path);
  }
  if (c != '{') {
    return r.syntax_peek(c < 0 ? Syntax::EofWhileParsingValue : Syntax::ExpectedSomeValue, path);
  }
  if (!r.enter(path)) return false;
  r.bump();
  r.skip_ws();
  c = r.peek();
  if (c != '"') {
    if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue, path);
    return r.invalid_type("variant identifier", path);
  }
  r.bump();
  if (!r.parse_key(name, storage, path)) return false;
  if (!role_from_name(name, out)) return r.data_here(unknown_role(name), path);
  if (!r.colon(path)) return false;
  PathNode variant = path.key_child(name);
  r.skip_ws();
  c = r.peek();
  if (c == 'n') {
    r.bump();
    if (!r.parse_ident("ull", variant)) return false;
  } else if (c < 0) {
    return r.syntax_peek(Syntax::EofWhileParsingValue, variant);
  } else {
    return r.invalid_type("unit", variant);
  }
  r.leave();
  r.skip_ws();
  if (r.peek() == '}') {
    r.bump();
    return true;
  }
  return r.syntax_here(r.peek() < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedSomeValue,
                       path);
}

constexpr std::string_view kContentMismatch =
    "data did not match any variant of untagged enum MessageContent";

// Only an assistant message may come without content: its tool calls stand in
// for it.
bool content_may_be_missing(Role role) {
  return role == Role::Assistant;
}

bool read_message(Reader& r, const PathNode& path, ChatMessage& out) {
  auto read_text = [&](std::string& s, const PathNode& p) { return r.read_string(s, p); };
  bool role_seen = false;
  bool content_seen = false;
  // Where a null content fails when the role that refuses it comes after it.
  std::optional<size_t> null_content_failure;
  auto read_content = [&](const PathNode& p) {
    content_seen = true;
    int null = r.read_null(p);
    if (null < 0) return false;
    if (null == 0) {
      return read_either(r, p, out.content, "MessageContent", match_message_content,
                         &MessageContent::plain);
    }
    if (role_seen && !content_may_be_missing(out.role)) {
      return r.data_after_object_end(std::string(kContentMismatch), p);
    }
    out.content = MessageContent::null();
    if (!role_seen) null_content_failure = r.offset_after_object_end();
    return true;
  };
  auto read_tool_calls = [&](std::vector<ToolCall>& calls, const PathNode& q) {
    return r.read_sequence(q, [&](const PathNode& element) {
      calls.emplace_back();
      return read_tool_call(r, element, calls.back());
    });
  };
  bool ok = read_open_record(
      r, path, "ChatMessage", out.extra,
      FieldTable(required_field("role",
                                [&](const PathNode& p) {
                                  role_seen = true;
                                  return read_role(r, p, out.role);
                                }),
                 field("content", read_content),
                 field("name", optional_reader(r, out.name, read_text)),
                 field("tool_call_id", optional_reader(r, out.tool_call_id, read_text)),
                 field("tool_calls", optional_reader(r, out.tool_calls, read_tool_calls))));
  if (!ok) return false;
  if (content_may_be_missing(out.role)) {
    if (!content_seen) out.content = MessageContent::absent();
    return true;
  }
  if (!content_seen) return r.data_here(missing_field("content"), path);
  if (null_content_failure) {
    return r.data_at(std::string(kContentMismatch), *null_content_failure,
                     path.key_child("content"));
  }
  return true;
}

bool read_request(Reader& r, const PathNode& path, ChatCompletionRequest& out) {
  auto read_f32 = [&](float& f, const PathNode& q) { return r.read_f32(f, q); };
  auto read_bool = [&](bool& b, const PathNode& q) { return r.read_bool(b, q); };
  return read_open_record(
      r, path, "ChatCompletionRequest", out.extra,
      FieldTable(
          required_field("model", text_reader(r, out.model)),
          required_field("messages",
                         [&](const PathNode& p) {
                           return r.read_sequence(p, [&](const PathNode& element) {
                             reserve_first(out.messages);
                             out.messages.emplace_back();
                             return read_message(r, element, out.messages.back());
                           });
                         }),
          field("temperature", optional_reader(r, out.temperature, read_f32)),
          field("top_p", optional_reader(r, out.top_p, read_f32)),
          field("max_tokens",
                optional_reader(r, out.max_tokens,
                                [&](uint32_t& n, const PathNode& q) { return r.read_u32(n, q); })),
          field("stream", optional_reader(r, out.stream, read_bool)),
          field("stream_options", optional_reader(r, out.stream_options,
                                                  [&](StreamOptions& o, const PathNode& q) {
                                                    return read_stream_options(r, q, o);
                                                  })),
          field("tools", optional_reader(r, out.tools,
                                         [&](std::vector<Tool>& tools, const PathNode& q) {
                                           return r.read_sequence(q, [&](const PathNode& element) {
                                             reserve_first(tools);
                                             tools.emplace_back();
                                             return read_tool(r, element, tools.back());
                                           });
                                         })),
          field("tool_choice", optional_reader(r, out.tool_choice,
                                               [&](ToolChoice& t, const PathNode& q) {
                                                 return read_either(r, q, t, "ToolChoice",
                                                                    match_tool_choice,
                                                                    &ToolChoice::mode);
                                               })),
          field("stop", optional_reader(r, out.stop, [&](StopSequences& stop, const PathNode& q) {
                  r.skip_ws();
                  if (r.peek() == '"') return r.read_string(stop.emplace<std::string>(), q);
                  return read_string_list(r, q, stop.emplace<std::vector<std::string>>());
                }))));
}

}  // namespace

Result<ChatCompletionRequest, JsonReadFailure> chat_request_from_json(std::string_view body) {
  return read_whole<ChatCompletionRequest>(body, read_request);
}

Result<ChatMessage, JsonReadFailure> chat_message_from_json(std::string_view json) {
  return read_whole<ChatMessage>(json, read_message);
}

}  // namespace tollmark
