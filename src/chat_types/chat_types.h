#pragma once
// The OpenAI-style chat wire records: the request, its messages and their
// content, tools, tool calls and the tool choice; their JSON reading and
// writing and their deep copies.
//
// Records are plain values: copying one copies everything it holds, so a copy
// never shares anything with its source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_read_failure.h"
#include "json/json_value.h"
#include "platform/result.h"

namespace tollmark {

enum class Role { System, User, Assistant, Tool, Developer };

// "system", "user", "assistant", "tool" or "developer".
std::string_view role_name(Role role);

// A developer message is the newer clients' name for a system message: wherever
// system messages are kept apart, developer messages are kept with them.
constexpr bool is_system_role(Role role) {
  return role == Role::System || role == Role::Developer;
}

// Every record below keeps the keys of its object that it does not name in
// `extra`, in the order they came, and writes them back after its own keys: a
// key the API adds later ("strict", "cache_control", ...) is passed on, never
// dropped. A record read from its positional array form has none.

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  JsonObject extra = {};

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One element of a content list, tagged by "type" on the wire.
struct ContentPart {
  // The parts' `extra` has no default member initializer: the variant below
  // needs them default-constructible before ContentPart is complete.
  struct Text {
    std::string text;
    JsonObject extra;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageUrl {
    tollmark::ImageUrl image_url;
    JsonObject extra;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  // A part of a type that nothing here reads ("input_audio", "file", ...): the
  // whole object, "type" included, passed on as it came. It holds no text.
  struct Other {
    JsonObject part;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Text, ImageUrl, Other> value;

  static ContentPart text(std::string text) { return ContentPart{Text{std::move(text), {}}}; }
  static ContentPart image(tollmark::ImageUrl image_url) {
    return ContentPart{ImageUrl{std::move(image_url), {}}};
  }
  static ContentPart other(JsonObject part) { return ContentPart{Other{std::move(part)}}; }
  const Text* if_text() const { return std::get_if<Text>(&value); }
  const ImageUrl* if_image() const { return std::get_if<ImageUrl>(&value); }
  const Other* if_other() const { return std::get_if<Other>(&value); }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: plain text, or a list of parts. An assistant message
// that carries tool calls may have none: "content":null, or no key at all, each
// written back as it came. Neither holds any text.
struct MessageContent {
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };

  std::variant<std::string, std::vector<ContentPart>, Null, Absent> value;

  static MessageContent plain(std::string text) { return MessageContent{std::move(text)}; }
  static MessageContent parts(std::vector<ContentPart> parts) {
    return MessageContent{std::move(parts)};
  }
  static MessageContent null() { return MessageContent{Null{}}; }
  static MessageContent absent() { return MessageContent{Absent{}}; }
  bool is_plain() const { return value.index() == 0; }
  bool is_null() const { return std::holds_alternative<Null>(value); }
  bool is_absent() const { return std::holds_alternative<Absent>(value); }
  const std::string* if_plain() const { return std::get_if<std::string>(&value); }
  const std::vector<ContentPart>* if_parts() const {
    return std::get_if<std::vector<ContentPart>>(&value);
  }

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  // Any JSON, null included; absent when the key is.
  std::optional<JsonValue> parameters;
  JsonObject extra = {};

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  JsonObject extra = {};

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // a JSON text, carried as it is and never parsed
  JsonObject extra = {};

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  JsonObject extra = {};

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolChoiceFunction {
  std::string name;
  JsonObject extra = {};

  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  JsonObject extra = {};

  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// "auto", "none", "required" or any other text; or a named function.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;

  static ToolChoice mode(std::string mode) { return ToolChoice{std::move(mode)}; }
  static ToolChoice named(ToolChoiceObject object) { return ToolChoice{std::move(object)}; }
  const std::string* if_mode() const { return std::get_if<std::string>(&value); }
  const ToolChoiceObject* if_named() const { return std::get_if<ToolChoiceObject>(&value); }

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  // Every key of the message object that the fields above do not name.
  JsonObject extra;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct StreamOptions {
  std::optional<bool> include_usage;
  JsonObject extra = {};

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// "stop": one text or a list of texts, each written back in the form it came in.
using StopSequences = std::variant<std::string, std::vector<std::string>>;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<StopSequences> stop;
  // Every key of the body that the fields above do not name.
  JsonObject extra;

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

// Reads a request body. Bytes after the top-level object are not looked at.
Result<ChatCompletionRequest, JsonReadFailure> chat_request_from_json(std::string_view body);
// Reads one message object; failure paths start below the message.
Result<ChatMessage, JsonReadFailure> chat_message_from_json(std::string_view json);

// Compact JSON: declared keys in declaration order, absent optional fields left
// out, then the `extra` entries.
std::string chat_request_to_json(const ChatCompletionRequest& request);
void write_chat_request(std::string& out, const ChatCompletionRequest& request);
std::string chat_message_to_json(const ChatMessage& message);
void write_chat_message(std::string& out, const ChatMessage& message);

// Deep copies.
ChatCompletionRequest clone_chat_request(const ChatCompletionRequest& request);
std::vector<ChatMessage> clone_messages(const std::vector<ChatMessage>& messages);
ChatMessage clone_chat_message(const ChatMessage& message);
std::vector<ContentPart> clone_content_parts(const std::vector<ContentPart>& parts);
std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls);

}  // namespace tollmark
