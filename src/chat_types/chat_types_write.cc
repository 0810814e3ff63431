// Writing the chat records as compact JSON, and their deep copies.

#include <string>

#include "chat_types/chat_types.h"
#include "json/json_writer.h"

namespace tollmark {
namespace {

// Appends ,"name": before a key that is not the first of its object.
void key(std::string& out, std::string_view name) {
  out += ",\"";
  out.append(name);
  out += "\":";
}

void write_extra(std::string& out, const JsonObject& extra) {
  for (const auto& [name, value] : extra) {
    out += ',';
    write_json_string(out, name);
    out += ':';
    write_json(out, value);
  }
}

void write_image_url(std::string& out, const ImageUrl& image) {
  out += R"({"url":)";
  write_json_string(out, image.url);
  if (image.detail) {
    key(out, "detail");
    write_json_string(out, *image.detail);
  }
  write_extra(out, image.extra);
  out += '}';
}

// A content other than the absent one, which has no key to write.
void write_content(std::string& out, const MessageContent& content) {
  if (const auto* text = content.if_plain()) {
    write_json_string(out, *text);
    return;
  }
  if (content.if_parts() == nullptr) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& part : *content.if_parts()) {
    if (!first) out += ',';
    first = false;
    if (const auto* text = part.if_text()) {
      out += R"({"type":"text","text":)";
      write_json_string(out, text->text);
      write_extra(out, text->extra);
    } else if (const auto* image = part.if_image()) {
      out += R"({"type":"image_url","image_url":)";
      write_image_url(out, image->image_url);
      write_extra(out, image->extra);
    } else {
      write_json(out, part.if_other()->part);
      continue;
    }
    out += '}';
  }
  out += ']';
}

void write_tool_call(std::string& out, const ToolCall& call) {
  out += R"({"id":)";
  write_json_string(out, call.id);
  key(out, "type");
  write_json_string(out, call.type);
  out += R"(,"function":{"name":)";
  write_json_string(out, call.function.name);
  key(out, "arguments");
  write_json_string(out, call.function.arguments);
  write_extra(out, call.function.extra);
  out += '}';
  write_extra(out, call.extra);
  out += '}';
}

void write_tool(std::string& out, const Tool& tool) {
  out += R"({"type":)";
  write_json_string(out, tool.type);
  out += R"(,"function":{"name":)";
  write_json_string(out, tool.function.name);
  if (tool.function.description) {
    key(out, "description");
    write_json_string(out, *tool.function.description);
  }
  if (tool.function.parameters) {
    key(out, "parameters");
    write_json(out, *tool.function.parameters);
  }
  write_extra(out, tool.function.extra);
  out += '}';
  write_extra(out, tool.extra);
  out += '}';
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
  if (const auto* mode = choice.if_mode()) {
    write_json_string(out, *mode);
    return;
  }
  const auto& named = *choice.if_named();
  out += R"({"type":)";
  write_json_string(out, named.type);
  out += R"(,"function":{"name":)";
  write_json_string(out, named.function.name);
  write_extra(out, named.function.extra);
  out += '}';
  write_extra(out, named.extra);
  out += '}';
}

void write_stream_options(std::string& out, const StreamOptions& options) {
  if (!options.include_usage) {
    write_json(out, options.extra);
    return;
  }
  out += *options.include_usage ? R"({"include_usage":true)" : R"({"include_usage":false)";
  write_extra(out, options.extra);
  out += '}';
}

template <class T, class WriteElement>
void write_list(std::string& out, const std::vector<T>& items, WriteElement&& write_element) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_element(out, item);
  }
  out += ']';
}

}  // namespace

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
  out += R"({"role":")";
  out.append(role_name(message.role));
  out += '"';
  if (!message.content.is_absent()) {
    key(out, "content");
    write_content(out, message.content);
  }
  if (message.name) {
    key(out, "name");
    write_json_string(out, *message.name);
  }
  if (message.tool_call_id) {
    key(out, "tool_call_id");
    write_json_string(out, *message.tool_call_id);
  }
  if (message.tool_calls) {
    key(out, "tool_calls");
    write_list(out, *message.tool_calls, write_tool_call);
  }
  write_extra(out, message.extra);
  out += '}';
}

std::string chat_message_to_json(const ChatMessage& message) {
  std::string out;
  write_chat_message(out, message);
  return out;
}

void write_chat_request(std::string& out, const ChatCompletionRequest& request) {
  out += R"({"model":)";
  write_json_string(out, request.model);
  key(out, "messages");
  write_list(out, request.messages, write_chat_message);
  if (request.temperature) {
    key(out, "temperature");
    write_json_f32(out, *request.temperature);
  }
  if (request.top_p) {
    key(out, "top_p");
    write_json_f32(out, *request.top_p);
  }
  if (request.max_tokens) {
    key(out, "max_tokens");
    write_json_unsigned(out, *request.max_tokens);
  }
  if (request.stream) {
    key(out, "stream");
    out += *request.stream ? "true" : "false";
  }
  if (request.stream_options) {
    key(out, "stream_options");
    write_stream_options(out, *request.stream_options);
  }
  if (request.tools) {
    key(out, "tools");
    write_list(out, *request.tools, write_tool);
  }
  if (request.tool_choice) {
    key(out, "tool_choice");
    write_tool_choice(out, *request.tool_choice);
  }
  if (request.stop) {
    key(out, "stop");
    if (const auto* one = std::get_if<std::string>(&*request.stop)) {
      write_json_string(out, *one);
    } else {
      write_list(out, std::get<std::vector<std::string>>(*request.stop),
                 [](std::string& o, const std::string& s) { write_json_string(o, s); });
    }
  }
  write_extra(out, request.extra);
  out += '}';
}

std::string chat_request_to_json(const ChatCompletionRequest& request) {
  // Room for the texts the messages carry, which make up most of a large
  // request, so that the output is seldom moved while it grows.
  size_t estimate = 4096 + 256 * request.messages.size();
  for (const auto& message : request.messages) {
    if (const auto* text = message.content.if_plain()) {
      estimate += text->size() + text->size() / 8;
    } else if (const auto* parts = message.content.if_parts()) {
      for (const auto& part : *parts) {
        if (const auto* t = part.if_text()) estimate += t->text.size() + t->text.size() / 8;
      }
    }
  }
  std::string out;
  out.reserve(estimate);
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
