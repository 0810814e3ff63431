// Writing the chat records as compact JSON, and their deep copies.

#include <string>

#include "chat_types/chat_types.h"
#include "json/json_writer.h"

namespace tollmark {

using json_detail::JsonOut;
using json_detail::write_json;
using json_detail::write_json_string;

namespace {

// Appends each extra entry as ",key:value" in the object's stored key order. Because of the
// leading comma, it must be called only after at least one key of the enclosing object has been
// written, and every caller here does so.
void write_extra(JsonOut& out, const JsonObject& extra) {
  for (const auto& [name, value] : extra) {
    out.put(',');
    write_json_string(out, name);
    out.put(':');
    write_json(out, value);
  }
}

// The url is always written and the detail only when set, so an image with just a url gives
// {"url":"..."} plus any extras.
void write_image_url(JsonOut& out, const ImageUrl& image) {
  out.put(R"({"url":)");
  write_json_string(out, image.url);
  if (image.detail) {
    out.put(R"(,"detail":)");
    write_json_string(out, *image.detail);
  }
  write_extra(out, image.extra);
  out.put('}');
}

// A content other than the absent one, which has no key to write.
void write_content(JsonOut& out, const MessageContent& content) {
  if (const auto* text = content.if_plain()) {
    write_json_string(out, *text);
    return;
  }
  // Content that is neither plain text nor parts is written as null.
  if (content.if_parts() == nullptr) {
    out.put("null");
    return;
  }
  out.put('[');
  bool first = true;
  for (const auto& part : *content.if_parts()) {
    if (!first) out.put(',');
    first = false;
    if (const auto* text = part.if_text()) {
      out.put(R"({"type":"text","text":)");
      write_json_string(out, text->text);
      write_extra(out, text->extra);
    } else if (const auto* image = part.if_image()) {
      out.put(R"({"type":"image_url","image_url":)");
      write_image_url(out, image->image_url);
      write_extra(out, image->extra);
    } else {
      // Any other part is already a complete JSON value, so continue skips the closing brace that
      // the text and image objects need.
      write_json(out, part.if_other()->part);
      continue;
    }
    out.put('}');
  }
  out.put(']');
}

// The function object is closed before the call's own extras, so function.extra lands inside
// "function" and call.extra sits beside "id" and "type". Arguments are written as a JSON string,
// not as raw JSON; e.g. {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}.
void write_tool_call(JsonOut& out, const ToolCall& call) {
  out.put(R"({"id":)");
  write_json_string(out, call.id);
  out.put(R"(,"type":)");
  write_json_string(out, call.type);
  out.put(R"(,"function":{"name":)");
  write_json_string(out, call.function.name);
  out.put(R"(,"arguments":)");
  write_json_string(out, call.function.arguments);
  write_extra(out, call.function.extra);
  out.put('}');
  write_extra(out, call.extra);
  out.put('}');
}

// Same nesting as a tool call, but description and parameters are written only when set, and
// parameters goes out as a JSON value rather than a string.
void write_tool(JsonOut& out, const Tool& tool) {
  out.put(R"({"type":)");
  write_json_string(out, tool.type);
  out.put(R"(,"function":{"name":)");
  write_json_string(out, tool.function.name);
  if (tool.function.description) {
    out.put(R"(,"description":)");
    write_json_string(out, *tool.function.description);
  }
  if (tool.function.parameters) {
    out.put(R"(,"parameters":)");
    write_json(out, *tool.function.parameters);
  }
  write_extra(out, tool.function.extra);
  out.put('}');
  write_extra(out, tool.extra);
  out.put('}');
}

// A mode is written as a bare string; otherwise the choice is taken as named and written as
// {"type":...,"function":{"name":...}}, with extras at each level.
void write_tool_choice(JsonOut& out, const ToolChoice& choice) {
  if (const auto* mode = choice.if_mode()) {
    write_json_string(out, *mode);
    return;
  }
  const auto& named = *choice.if_named();
  out.put(R"({"type":)");
  write_json_string(out, named.type);
  out.put(R"(,"function":{"name":)");
  write_json_string(out, named.function.name);
  write_extra(out, named.function.extra);
  out.put('}');
  write_extra(out, named.extra);
  out.put('}');
}

void write_stream_options(JsonOut& out, const StreamOptions& options) {
  // Without include_usage there is no known key for the extras to follow, so the extra object is
  // written as the whole value instead of through write_extra.
  if (!options.include_usage) {
    write_json(out, options.extra);
    return;
  }
  if (*options.include_usage) {
    out.put(R"({"include_usage":true)");
  } else {
    out.put(R"({"include_usage":false)");
  }
  write_extra(out, options.extra);
  out.put('}');
}

// Puts a comma before every item but the first; an empty vector gives [].
template <class T, class WriteElement>
void write_list(JsonOut& out, const std::vector<T>& items, WriteElement&& write_element) {
  out.put('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.put(',');
    first = false;
    write_element(out, item);
  }
  out.put(']');
}

void write_message(JsonOut& out, const ChatMessage& message) {
  // role_name returns a fixed lowercase word that needs no escaping, so it is placed between
  // literal quotes directly.
  out.put(R"({"role":")");
  out.put(role_name(message.role));
  out.put('"');
  // Absent content leaves the content key out entirely instead of writing null.
  if (!message.content.is_absent()) {
    out.put(R"(,"content":)");
    write_content(out, message.content);
  }
  if (message.name) {
    out.put(R"(,"name":)");
    write_json_string(out, *message.name);
  }
  if (message.tool_call_id) {
    out.put(R"(,"tool_call_id":)");
    write_json_string(out, *message.tool_call_id);
  }
  if (message.tool_calls) {
    out.put(R"(,"tool_calls":)");
    write_list(out, *message.tool_calls, write_tool_call);
  }
  write_extra(out, message.extra);
  out.put('}');
}

// Keys go out in a fixed order: model and messages always, then each optional field only when set,
// then extras; with model "m" and no messages the result is {"model":"m","messages":[]}.
void write_request(JsonOut& out, const ChatCompletionRequest& request) {
  out.put(R"({"model":)");
  write_json_string(out, request.model);
  out.put(R"(,"messages":)");
  write_list(out, request.messages, write_message);
  if (request.temperature) {
    out.put(R"(,"temperature":)");
    json_detail::write_json_f32(out, *request.temperature);
  }
  if (request.top_p) {
    out.put(R"(,"top_p":)");
    json_detail::write_json_f32(out, *request.top_p);
  }
  if (request.max_tokens) {
    out.put(R"(,"max_tokens":)");
    json_detail::write_json_unsigned(out, *request.max_tokens);
  }
  // An unset stream omits the key, while an explicit false is still written.
  if (request.stream) {
    if (*request.stream) {
      out.put(R"(,"stream":true)");
    } else {
      out.put(R"(,"stream":false)");
    }
  }
  if (request.stream_options) {
    out.put(R"(,"stream_options":)");
    write_stream_options(out, *request.stream_options);
  }
  if (request.tools) {
    out.put(R"(,"tools":)");
    write_list(out, *request.tools, write_tool);
  }
  if (request.tool_choice) {
    out.put(R"(,"tool_choice":)");
    write_tool_choice(out, *request.tool_choice);
  }
  if (request.stop) {
    out.put(R"(,"stop":)");
    // stop holds either a single string, written bare, or a list of strings, written as an array.
    if (const auto* one = std::get_if<std::string>(&*request.stop)) {
      write_json_string(out, *one);
    } else {
      write_list(out, std::get<std::vector<std::string>>(*request.stop),
                 [](JsonOut& o, const std::string& s) { write_json_string(o, s); });
    }
  }
  write_extra(out, request.extra);
  out.put('}');
}

// Room for the texts the messages carry, which make up most of a large
// request, so that the output is seldom moved while it grows.
size_t expected_size(const ChatCompletionRequest& request) {
  // Fixed 4096 bytes plus 256 per message for keys and small fields; e.g. two messages, one of
  // them plain text of 800 bytes, give 4096 + 512 + 800 + 100 = 5508.
  size_t estimate = 4096 + 256 * request.messages.size();
  for (const auto& message : request.messages) {
    if (const auto* text = message.content.if_plain()) {
      // The extra eighth leaves room for escapes that make the written text longer than its bytes.
      estimate += text->size() + text->size() / 8;
    } else if (const auto* parts = message.content.if_parts()) {
      for (const auto& part : *parts) {
        // Only text parts count; images and other parts fall under the per-message allowance.
        if (const auto* t = part.if_text()) estimate += t->text.size() + t->text.size() / 8;
      }
    }
  }
  return estimate;
}

}  // namespace

// Maps each Role to its wire name; the return after the switch serves only a value outside the
// listed enumerators, which is written as user.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
    case Role::Developer:
      return "developer";
  }
  return "user";
}

void write_chat_message(std::string& out, const ChatMessage& message) {
  JsonOut o(out);
  write_message(o, message);
}

std::string chat_message_to_json(const ChatMessage& message) {
  std::string out;
  write_chat_message(out, message);
  return out;
}

void write_chat_request(std::string& out, const ChatCompletionRequest& request) {
  // The reservation is added to what out already holds, so the request can be written after
  // existing text without an early regrowth.
  out.reserve(out.size() + expected_size(request));
  JsonOut o(out);
  write_request(o, request);
}

std::string chat_request_to_json(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_request(out, request);
  return out;
}

// The records hold everything by value, so a copy is already deep.
ChatCompletionRequest clone_chat_request(const ChatCompletionRequest& request) {
  return request;
}
std::vector<ChatMessage> clone_messages(const std::vector<ChatMessage>& messages) {
  return messages;
}
ChatMessage clone_chat_message(const ChatMessage& message) {
  return message;
}
std::vector<ContentPart> clone_content_parts(const std::vector<ContentPart>& parts) {
  return parts;
}
std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls) {
  return calls;
}

}  // namespace tollmark
