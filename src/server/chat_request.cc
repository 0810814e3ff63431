#include "server/chat_request.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "config/upstream.h"
#include "pipeline/trim.h"
#include "platform/ascii.h"

namespace tollmark {
namespace {

const std::string* first_header(const http::Headers& headers, std::string_view lower_name) {
  for (const http::Header& header : headers)
    if (iequals(header.name, lower_name)) return &header.value;
  return nullptr;
}

// `url` with `suffix` written right after its path: before the first '?' or
// '#', which ends the path and, where it comes first, the authority too (curl
// reads "http://u?x@host" as the host "u"), so it is never inside a host or
// its user information. A URL with neither is joined as plain text, whatever
// its last character.
std::string join_path(const std::string& url, std::string_view suffix) {
  std::string joined = url;
  joined.insert(std::min(url.find_first_of("?#"), url.size()), suffix);
  return joined;
}
}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (value == nullptr || !http::is_printable_header_value(*value)) return std::nullopt;
  return *value;
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
  std::string_view name = intent_name(intent);
  for (const std::string& entry : list)
    if (iequals(entry, name)) return true;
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
  for (const ChatMessage& message : trimmed) has_question |= !is_system_role(message.role);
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
  remote.url = join_path(target.url, "/chat/completions");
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

bool client_left(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tollmark
