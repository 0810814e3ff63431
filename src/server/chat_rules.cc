#include "server/chat_rules.h"

#include <boost/beast/http/status.hpp>

#include "config/upstream.h"
#include "pipeline/trim.h"
#include "server/stats.h"

namespace tollmark {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
  std::string_view name = intent_name(intent);
  for (const std::string& entry : list) {
    if (entry.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = ascii_lower(entry[i]) == ascii_lower(name[i]);
    }
    if (same) return true;
  }
  return false;
}

bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification) {
  return !routing.fast_local_intents.empty() &&
         intent_in_list(routing.fast_local_intents, classification.intent) &&
         classification.confidence >= routing.confidence_threshold;
}

uint64_t fast_routing_budget(uint64_t max_context) {
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request) {
  FastRoute route;
  route.trimmed = trim_messages(request.messages, fast_routing_budget(llm.max_context));
  if (!route.trimmed.empty()) {
    ChatCompletionRequest local = clone_chat_request(request);
    local.messages = clone_messages(route.trimmed);
    local.model = llm.model;
    route.local_request = std::move(local);
  }
  return route;
}

uint64_t body_bytes(const ChatCompletionRequest& request) {
  uint64_t total = 0;
  for (const ChatMessage& message : request.messages) total += message_text(message.content).size();
  return total;
}

RemoteRequest remote_request(const Config& config, const ChatCompletionRequest& request,
                             const std::optional<std::string>& client_authorization) {
  UpstreamTarget target = upstream_for_model(config, request.model);
  RemoteRequest remote;
  remote.url = target.url + "/chat/completions";
  http::Headers headers = {{"content-type", "application/json"}};
  if (target.api_key) {
    headers.push_back({"authorization", "Bearer " + *target.api_key});
  } else if (client_authorization) {
    headers.push_back({"authorization", *client_authorization});
  }
  if (target.user_agent) headers.push_back({"user-agent", *target.user_agent});
  remote.request =
      http::ClientRequest("POST", remote.url, std::move(headers), chat_request_to_json(request));
  remote.body_bytes = body_bytes(request);
  return remote;
}

http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request) {
  http::Headers headers = {{"content-type", "application/json"}};
  return http::ClientRequest("POST", llm.endpoint, std::move(headers),
                             chat_request_to_json(request));
}

void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out) {
  for (const http::Header& header : answer) {
    std::string name = header.name;
    for (char& c : name) c = ascii_lower(c);
    if (is_rate_limit_header(name) && is_printable_header_value(header.value)) {
      out.push_back(header);
    }
  }
}

std::string status_line(unsigned status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string text = std::to_string(status) + " ";
  if (reason == "<unknown-status>") return text + "<unknown status code>";
  return text + std::string(reason);
}

std::string error_chain(const http::HttpClientError& error) {
  std::string text = error.text();
  for (const std::string& cause : error.causes()) {
    text += " \u2192 ";
    text += cause;
  }
  return text;
}

}  // namespace tollmark
