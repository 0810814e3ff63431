#include "server/chat_rules.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <cmath>
#include <limits>

#include "config/upstream.h"
#include "pipeline/trim.h"
#include "server/stats.h"

namespace tollmark {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ascii_lower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ascii_lower(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         equals_ascii_lower(text.substr(0, lower_prefix.size()), lower_prefix);
}

const std::string* first_header(const http::Headers& headers, std::string_view lower_name) {
  for (const http::Header& header : headers)
    if (equals_ascii_lower(header.name, lower_name)) return &header.value;
  return nullptr;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point; 0 when the first byte does not start one.
size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length;
  char32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return 0;
  return length;
}

// A count of the usage object: a non-negative integer as written, else 0.
uint64_t usage_count(const JsonObject& usage, std::string_view key) {
  const JsonValue* value = usage.find(key);
  if (value == nullptr || value->kind() != JsonValue::Kind::Unsigned) return 0;
  return value->as_unsigned();
}

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (value == nullptr || !is_printable_header_value(*value)) return std::nullopt;
  return *value;
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
  std::string_view name = intent_name(intent);
  for (const std::string& entry : list)
    if (equals_ascii_lower(entry, name)) return true;
  return false;
}

bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification) {
  if (routing.fast_local_intents.empty()) return false;
  if (!intent_in_list(routing.fast_local_intents, classification.intent)) return false;
  // A NaN compares false, so it never passes.
  return classification.confidence >= routing.confidence_threshold;
}

uint64_t fast_routing_budget(uint64_t max_context) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (max_context > kMax / 3) return kMax;
  return max_context * 3 / 4;
}

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request) {
  FastRoute route;
  std::vector<ChatMessage> trimmed =
      trim_messages(request.messages, fast_routing_budget(llm.max_context));
  route.trimmed_count = trimmed.size();
  bool has_question = false;
  for (const ChatMessage& message : trimmed) has_question |= message.role != Role::System;
  if (!has_question) return route;

  // The trimmed list is already a deep copy: every other field is copied here
  // rather than copying the client's messages once more only to drop them.
  route.local_request = ChatCompletionRequest{
      .model = llm.model,
      .messages = std::move(trimmed),
      .temperature = request.temperature,
      .top_p = request.top_p,
      .max_tokens = request.max_tokens,
      .stream = request.stream,
      .stream_options = request.stream_options,
      .tools = request.tools,
      .tool_choice = request.tool_choice,
      .stop = request.stop,
      .extra = request.extra,
  };
  return route;
}

uint64_t body_bytes(const ChatCompletionRequest& request) {
  uint64_t total = 0;
  for (const ChatMessage& message : request.messages) {
    if (const std::string* text = message.content.if_plain()) {
      total += text->size();
    } else {
      total += message_text(message.content).size();
    }
  }
  return total;
}

RemoteRequest remote_request(const Config& config, const ChatCompletionRequest& request,
                             const std::optional<std::string>& client_authorization) {
  UpstreamTarget target = upstream_for_model(config, request.model);
  RemoteRequest remote;
  remote.url = std::move(target.url);
  remote.url += "/chat/completions";
  remote.body_bytes = body_bytes(request);

  http::Headers headers;
  headers.reserve(3);
  headers.push_back({"content-type", "application/json"});
  if (target.api_key) {
    headers.push_back({"authorization", "Bearer " + *target.api_key});
  } else if (client_authorization) {
    headers.push_back({"authorization", *client_authorization});
  }
  if (target.user_agent) headers.push_back({"user-agent", std::move(*target.user_agent)});
  remote.request =
      http::ClientRequest("POST", remote.url, std::move(headers), chat_request_to_json(request));
  return remote;
}

http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request) {
  http::Headers headers;
  headers.push_back({"content-type", "application/json"});
  return http::ClientRequest("POST", llm.endpoint, std::move(headers),
                             chat_request_to_json(request));
}

std::optional<Usage> whole_answer_usage(std::string_view body) {
  auto document = json_value_from_json(body);
  if (!document) return std::nullopt;
  Usage usage;
  const JsonObject* top = document->if_object();
  if (top == nullptr) return usage;
  const JsonValue* found = top->find("usage");
  const JsonObject* counts = found ? found->if_object() : nullptr;
  if (counts == nullptr) return usage;
  usage.input = usage_count(*counts, "prompt_tokens");
  usage.output = usage_count(*counts, "completion_tokens");
  return usage;
}

void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out) {
  for (const http::Header& header : answer) {
    if (!starts_with_ascii_lower(header.name, "x-ratelimit-") &&
        !starts_with_ascii_lower(header.name, "x-request-limit"))
      continue;
    if (is_printable_header_value(header.value)) out.push_back(header);
  }
}

bool is_safe_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string status_line(unsigned status) {
  // Beast also names three codes that no standard registers; the teapot it lacks.
  if (status == 444 || status == 499 || status == 599)
    return fmt::format("{} <unknown status code>", status);
  if (status == 418) return "418 I'm a teapot";
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::string error_chain(const http::HttpClientError& error) {
  std::string chain = error.text();
  for (const std::string& cause : error.causes()) {
    chain += " \u2192 ";
    chain += cause;
  }
  return chain;
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    if (!control) {
      out.append(text.substr(0, length));
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(code_point));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace tollmark
