// Reading the chat records straight from the body bytes.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_types/chat_types.h"
#include "chat_types/json_reader.h"

namespace tollmark {

using json_detail::PathNode;
using json_detail::RawValue;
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

// The object form shared by open and closed records: each declared key at
// most once, its value read by read_field(index, path); every other key is
// handed, after its colon, to undeclared(key, path); at the closing brace the
// first `required` keys must have been seen.
template <size_t N, class ReadField, class Undeclared>
bool read_record_object(Reader& r, const PathNode& path,
                        const std::array<std::string_view, N>& keys, size_t required,
                        ReadField&& read_field, Undeclared&& undeclared) {
  if (!r.enter(path)) return false;
  r.bump();
  std::array<bool, N> seen{};
  bool ok = r.visit_object(path, [&](std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return r.data_after_object_end(duplicate_field(key), path);
      seen[i] = true;
      if (!r.colon(path)) return false;
      return read_field(i, path.key_child(key));
    }
    if (!r.colon(path)) return false;
    return undeclared(key, path.key_child(key));
  });
  if (!ok) return false;
  r.bump();  // the closing brace
  for (size_t i = 0; i < required; ++i) {
    if (!seen[i]) return r.data_here(missing_field(keys[i]), path);
  }
  r.leave();
  return true;
}

// A record read from an object only; every undeclared key is kept in `extra`.
// The first `required` keys must be present.
template <size_t N, class ReadField>
bool read_open_record(Reader& r, const PathNode& path, std::string_view name,
                      const std::array<std::string_view, N>& keys, size_t required,
                      JsonObject& extra, ReadField&& read_field) {
  r.skip_ws();
  int c = r.peek();
  if (c != '{') {
    if (c < 0) return r.syntax_peek(Syntax::EofWhileParsingValue, path);
    return r.invalid_type(struct_name(name), path);
  }
  std::vector<JsonObject::Entry> kept;
  bool ok = read_record_object(r, path, keys, required, read_field,
                               [&](std::string_view key, const PathNode& child) {
                                 kept.emplace_back(std::string(key), JsonValue());
                                 return r.parse_any(kept.back().second, child);
                               });
  if (!ok) return false;
  if (!kept.empty()) extra = JsonObject::from_entries(std::move(kept));
  return true;
}

// A record read from an object (undeclared keys skipped) or from an array that
// gives every field in order. Every field is required.
template <size_t N, class ReadField>
bool read_closed_record(Reader& r, const PathNode& path, std::string_view name,
                        const std::array<std::string_view, N>& keys, ReadField&& read_field) {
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
      if (!read_field(i, path.index_child(i))) return false;
    }
    if (!r.end_positional(path)) return false;
    r.leave();
    return true;
  }
  if (c == '{') {
    return read_record_object(
        r, path, keys, N, read_field,
        [&](std::string_view, const PathNode& child) { return r.skip_value(child); });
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

bool read_string_list(Reader& r, const PathNode& path, std::vector<std::string>& out) {
  return r.read_sequence(path, [&](const PathNode& element) {
    out.emplace_back();
    return r.read_string(out.back(), element);
  });
}

// ---- tools and tool calls ----

bool read_tool_function(Reader& r, const PathNode& path, ToolFunction& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "description", "parameters"};
  return read_closed_record(r, path, "ToolFunction", kKeys, [&](size_t i, const PathNode& p) {
    switch (i) {
      case 0:
        return r.read_string(out.name, p);
      case 1:
        return r.read_string(out.description, p);
      default:
        return r.parse_any(out.parameters, p);
    }
  });
}

bool read_tool(Reader& r, const PathNode& path, Tool& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "function"};
  return read_closed_record(r, path, "Tool", kKeys, [&](size_t i, const PathNode& p) {
    return i == 0 ? r.read_string(out.type, p) : read_tool_function(r, p, out.function);
  });
}

bool read_tool_call_function(Reader& r, const PathNode& path, ToolCallFunction& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
  return read_closed_record(r, path, "ToolCallFunction", kKeys, [&](size_t i, const PathNode& p) {
    return r.read_string(i == 0 ? out.name : out.arguments, p);
  });
}

bool read_tool_call(Reader& r, const PathNode& path, ToolCall& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "type", "function"};
  return read_closed_record(r, path, "ToolCall", kKeys, [&](size_t i, const PathNode& p) {
    switch (i) {
      case 0:
        return r.read_string(out.id, p);
      case 1:
        return r.read_string(out.type, p);
      default:
        return read_tool_call_function(r, p, out.function);
    }
  });
}

bool read_stream_options(Reader& r, const PathNode& path, StreamOptions& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"include_usage"};
  return read_closed_record(r, path, "StreamOptions", kKeys, [&](size_t, const PathNode& p) {
    return r.read_bool(out.include_usage, p);
  });
}

// ---- either-form values, matched on the whole value once it is read ----

// The fields of a closed record held in a generic value: each key of `keys` at
// most once, other keys ignored, or a positional array of exactly N values.
// Fills `fields` with the values found (null pointers for absent keys).
template <size_t N>
bool raw_record_fields(RawValue& v, const std::array<std::string_view, N>& keys,
                       std::array<RawValue*, N>& fields) {
  fields.fill(nullptr);
  if (v.kind == RawValue::Kind::Array) {
    if (v.items.size() != N) return false;
    for (size_t i = 0; i < N; ++i) fields[i] = &v.items[i];
    return true;
  }
  if (v.kind != RawValue::Kind::Object) return false;
  for (auto& [key, value] : v.entries) {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (fields[i] != nullptr) return false;
      fields[i] = &value;
    }
  }
  return true;
}

bool raw_string(RawValue* v, std::string& out) {
  if (v == nullptr || v->kind != RawValue::Kind::String) return false;
  out = std::move(v->text);
  return true;
}

bool match_image_url(RawValue& v, ImageUrl& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"url", "detail"};
  std::array<RawValue*, 2> fields;
  if (!raw_record_fields(v, kKeys, fields)) return false;
  if (!raw_string(fields[0], out.url)) return false;
  RawValue* detail = fields[1];
  if (detail == nullptr || detail->kind == RawValue::Kind::Null) return true;
  out.detail.emplace();
  return raw_string(detail, *out.detail);
}

// 0 for a text part, 1 for an image part, -1 for anything else: the variant is
// named by its tag or by its position.
int content_part_variant(const RawValue& tag) {
  if (tag.kind == RawValue::Kind::String) {
    if (tag.text == "text") return 0;
    if (tag.text == "image_url") return 1;
    return -1;
  }
  if (tag.kind == RawValue::Kind::Number &&
      tag.number.kind == json_detail::Number::Kind::Unsigned && tag.number.u <= 1) {
    return static_cast<int>(tag.number.u);
  }
  return -1;
}

bool match_content_part(RawValue& v, ContentPart& out) {
  int variant = -1;
  RawValue* field = nullptr;  // the variant's one field
  if (v.kind == RawValue::Kind::Object) {
    const RawValue* tag = nullptr;
    for (auto& [key, value] : v.entries) {
      if (key != "type") continue;
      if (tag != nullptr) return false;
      tag = &value;
    }
    if (tag == nullptr) return false;
    variant = content_part_variant(*tag);
    if (variant < 0) return false;
    std::string_view field_key = variant == 0 ? "text" : "image_url";
    for (auto& [key, value] : v.entries) {
      if (key != field_key) continue;
      if (field != nullptr) return false;
      field = &value;
    }
    if (field == nullptr) return false;
  } else if (v.kind == RawValue::Kind::Array) {
    if (v.items.size() != 2) return false;
    variant = content_part_variant(v.items[0]);
    if (variant < 0) return false;
    field = &v.items[1];
  } else {
    return false;
  }
  if (variant == 0) {
    ContentPart::Text text;
    if (!raw_string(field, text.text)) return false;
    out.value = std::move(text);
    return true;
  }
  ContentPart::ImageUrl image;
  if (!match_image_url(*field, image.image_url)) return false;
  out.value = std::move(image);
  return true;
}

bool match_message_content(RawValue& v, MessageContent& out) {
  if (v.kind == RawValue::Kind::String) {
    out = MessageContent::plain(std::move(v.text));
    return true;
  }
  if (v.kind != RawValue::Kind::Array) return false;
  std::vector<ContentPart> parts(v.items.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!match_content_part(v.items[i], parts[i])) return false;
  }
  out = MessageContent::parts(std::move(parts));
  return true;
}

bool match_tool_choice(RawValue& v, ToolChoice& out) {
  if (v.kind == RawValue::Kind::String) {
    out = ToolChoice::mode(std::move(v.text));
    return true;
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "function"};
  std::array<RawValue*, 2> fields;
  if (!raw_record_fields(v, kKeys, fields)) return false;
  ToolChoiceObject object;
  if (!raw_string(fields[0], object.type) || fields[1] == nullptr) return false;
  static constexpr std::array<std::string_view, 1> kFunctionKeys = {"name"};
  std::array<RawValue*, 1> function;
  if (!raw_record_fields(*fields[1], kFunctionKeys, function)) return false;
  if (!raw_string(function[0], object.function.name)) return false;
  out = ToolChoice::named(std::move(object));
  return true;
}

// An either-form value: a string is the first form straight away; anything else
// is read whole and matched.
template <class T, class Match>
bool read_either(Reader& r, const PathNode& path, T& out, std::string_view type_name, Match&& match,
                 T (*from_text)(std::string)) {
  r.skip_ws();
  if (r.peek() == '"') {
    r.bump();
    std::string text;
    if (!r.parse_string(text, path)) return false;
    out = from_text(std::move(text));
    return true;
  }
  RawValue raw;
  if (!r.parse_any(raw, path)) return false;
  if (match(raw, out)) return true;
  std::string message = "data did not match any variant of untagged enum ";
  message.append(type_name);
  return r.data_after_object_end(std::move(message), path);
}

// ---- messages ----

bool role_from_name(std::string_view name, Role& out) {
  static constexpr std::array<std::pair<std::string_view, Role>, 4> kRoles = {{
      {"system", Role::System},
      {"user", Role::User},
      {"assistant", Role::Assistant},
      {"tool", Role::Tool},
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
  out += "`, expected one of `system`, `user`, `assistant`, `tool`";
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

bool read_message(Reader& r, const PathNode& path, ChatMessage& out) {
  static constexpr std::array<std::string_view, 5> kKeys = {"role", "content", "name",
                                                            "tool_call_id", "tool_calls"};
  auto read_text = [&](std::string& s, const PathNode& p) { return r.read_string(s, p); };
  return read_open_record(
      r, path, "ChatMessage", kKeys, 2, out.extra, [&](size_t i, const PathNode& p) {
        switch (i) {
          case 0:
            return read_role(r, p, out.role);
          case 1:
            return read_either(r, p, out.content, "MessageContent", match_message_content,
                               &MessageContent::plain);
          case 2:
            return read_optional(r, p, out.name, read_text);
          case 3:
            return read_optional(r, p, out.tool_call_id, read_text);
          default:
            return read_optional(r, p, out.tool_calls,
                                 [&](std::vector<ToolCall>& calls, const PathNode& q) {
                                   return r.read_sequence(q, [&](const PathNode& element) {
                                     calls.emplace_back();
                                     return read_tool_call(r, element, calls.back());
                                   });
                                 });
        }
      });
}

bool read_request(Reader& r, const PathNode& path, ChatCompletionRequest& out) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "model",  "messages",       "temperature", "top_p",       "max_tokens",
      "stream", "stream_options", "tools",       "tool_choice", "stop"};
  return read_open_record(
      r, path, "ChatCompletionRequest", kKeys, 2, out.extra, [&](size_t i, const PathNode& p) {
        switch (i) {
          case 0:
            return r.read_string(out.model, p);
          case 1:
            return r.read_sequence(p, [&](const PathNode& element) {
              out.messages.emplace_back();
              return read_message(r, element, out.messages.back());
            });
          case 2:
          case 3:
            return read_optional(r, p, i == 2 ? out.temperature : out.top_p,
                                 [&](float& f, const PathNode& q) { return r.read_f32(f, q); });
          case 4:
            return read_optional(r, p, out.max_tokens,
                                 [&](uint32_t& n, const PathNode& q) { return r.read_u32(n, q); });
          case 5:
            return read_optional(r, p, out.stream,
                                 [&](bool& b, const PathNode& q) { return r.read_bool(b, q); });
          case 6:
            return read_optional(
                r, p, out.stream_options,
                [&](StreamOptions& o, const PathNode& q) { return read_stream_options(r, q, o); });
          case 7:
            return read_optional(r, p, out.tools, [&](std::vector<Tool>& tools, const PathNode& q) {
              return r.read_sequence(q, [&](const PathNode& element) {
                tools.emplace_back();
                return read_tool(r, element, tools.back());
              });
            });
          case 8:
            return read_optional(r, p, out.tool_choice, [&](ToolChoice& t, const PathNode& q) {
              return read_either(r, q, t, "ToolChoice", match_tool_choice, &ToolChoice::mode);
            });
          default:
            return read_optional(r, p, out.stop,
                                 [&](std::vector<std::string>& stop, const PathNode& q) {
                                   return read_string_list(r, q, stop);
                                 });
        }
      });
}

// Reads one value of type T from the start of `bytes` with read(reader, root, value).
template <class T, class Read>
Result<T, JsonReadFailure> read_whole(std::string_view bytes, Read&& read) {
  Reader reader(bytes);
  PathNode root;
  T value{};
  if (!read(reader, root, value)) return err(reader.take_failure());
  return value;
}

}  // namespace

Result<ChatCompletionRequest, JsonReadFailure> chat_request_from_json(std::string_view body) {
  return read_whole<ChatCompletionRequest>(body, read_request);
}

Result<ChatMessage, JsonReadFailure> chat_message_from_json(std::string_view json) {
  return read_whole<ChatMessage>(json, read_message);
}

Result<JsonValue, JsonReadFailure> json_value_from_json(std::string_view json) {
  return read_whole<JsonValue>(json, [](Reader& r, const PathNode& root, JsonValue& value) {
    if (!r.parse_any(value, root)) return false;
    r.skip_ws();
    return r.peek() < 0 || r.syntax_peek(Syntax::TrailingCharacters, root);
  });
}

}  // namespace tollmark
