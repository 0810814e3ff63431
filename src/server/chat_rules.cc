/*
 * Holds the rules shared by the chat roads for building requests, reading answers and writing log
 * lines. A request passes the credential and fast-routing checks, then `remote_request` or
 * `local_request` turns it into a POST with a JSON body. A whole answer yields a `Usage`, and its
 * rate-limit and retry headers are copied on. Failures and outside text go through `error_chain`,
 * `status_line` and `log_text` before reaching a log line. No function here keeps mutable state,
 * so they may be called in any order.
 */
#include "server/chat_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/upstream.h"
#include "pipeline/trim.h"
#include "platform/ascii.h"
#include "platform/utf8.h"
#include "server/stats.h"

namespace tollmark {
namespace {

// Returns the first header whose name matches case-insensitively; later duplicates are ignored.
const std::string* first_header(const http::Headers& headers, std::string_view lower_name) {
  for (const http::Header& header : headers)
    if (iequals(header.name, lower_name)) return &header.value;
  return nullptr;
}

// The statistics keep only the rate-limit headers; these go to the client alone.
bool is_retry_hint_header(std::string_view name) {
  return iequals(name, "retry-after") || iequals(name, "retry-after-ms");
}

// A count of the usage object: a non-negative integer as written, else 0.
uint64_t usage_count(const JsonObject& usage, std::string_view key) {
  const JsonValue* value = usage.find(key);
  // Any value whose kind is not Unsigned counts 0 rather than failing the whole usage.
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
  // Keeps max_context * 3 from wrapping; e.g. 1000 gives 750.
  if (max_context > kMax / 3) return kMax;
  return max_context * 3 / 4;
}

FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request) {
  FastRoute route;
  std::vector<ChatMessage> trimmed =
      trim_messages(request.messages, fast_routing_budget(llm.max_context));
  route.trimmed_count = trimmed.size();
  bool has_question = false;
  // Only system messages, or none at all, means there is no question to send locally.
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
    // Plain text is measured in place; any other content is measured through its message_text.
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
  // Picks the URL, optional key and optional user agent that serve this model name.
  UpstreamTarget target = upstream_for_model(config, request.model);
  RemoteRequest remote;
  remote.url = std::move(target.url);
  remote.url += "/chat/completions";
  // Counts message text only, not the serialised JSON, so it is an estimate of size.
  remote.body_bytes = body_bytes(request);

  http::Headers headers;
  // At most three headers: content type, authorization and user agent.
  headers.reserve(3);
  headers.push_back({"content-type", "application/json"});
  // The upstream's own key wins; the client's credential is passed on only to an upstream that has
  // no key.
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

// The endpoint is used exactly as configured, with no path appended, unlike the remote URL.
http::ClientRequest local_request(const LlmConfig& llm, const ChatCompletionRequest& request) {
  http::Headers headers;
  headers.push_back({"content-type", "application/json"});
  return http::ClientRequest("POST", llm.endpoint, std::move(headers),
                             chat_request_to_json(request));
}

std::optional<Usage> whole_answer_usage(std::string_view body) {
  // Only the usage is kept: building the whole answer as a tree cost more than
  // the rest of the relay's own work on it.
  auto found = json_member_from_json(body, "usage");
  // A failed lookup gives nullopt; a usage member that is present but not an object gives zero
  // counts instead.
  if (!found) return std::nullopt;
  Usage usage;
  const JsonObject* counts = found->if_object();
  if (counts == nullptr) return usage;
  usage.input = usage_count(*counts, "prompt_tokens");
  usage.output = usage_count(*counts, "completion_tokens");
  return usage;
}

void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out) {
  for (const http::Header& header : answer) {
    // Retry hints travel with the rate-limit headers here even though the statistics keep only the
    // latter; a value with a control byte other than tab is dropped, not escaped.
    if ((is_rate_limit_header(header.name) || is_retry_hint_header(header.name)) &&
        is_printable_header_value(header.value))
      out.push_back(header);
  }
}

// Rejects C0 control bytes other than tab, and DEL; bytes 0x80 and above pass, so non-ASCII UTF-8
// values are accepted.
bool is_safe_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

namespace {

// The registry of HTTP status codes, in order. 306 and 418 are listed there
// as unused; 418 keeps the phrase everybody knows it by. A temporary entry
// that has lapsed (104) has no phrase.
struct Reason {
  unsigned status;
  std::string_view phrase;
};
// Must stay sorted by status, because reason_phrase searches it with lower_bound.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The phrase of a registered code; empty for any other.
std::string_view reason_phrase(unsigned status) {
  // Binary search for the first entry whose status is not below the given one; a miss, such as 104
  // or 299, gives an empty phrase.
  const Reason* it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                      [](const Reason& r, unsigned s) { return r.status < s; });
  return it != std::end(kReasons) && it->status == status ? it->phrase : std::string_view();
}

}  // namespace

std::string status_line(unsigned status) {
  std::string_view reason = reason_phrase(status);
  // E.g. 429 gives "429 Too Many Requests", and 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

bool client_left(const boost::asio::cancellation_state& state) {
  // Any cancellation type other than none counts as the client having left.
  return state.cancelled() != boost::asio::cancellation_type::none;
}

std::string error_chain(const http::HttpClientError& error) {
  std::string chain = error.text();
  for (const std::string& cause : error.causes()) {
    // Causes follow in the order causes() yields them, e.g. "connect failed → timed out".
    chain += " \u2192 ";
    chain += cause;
  }
  return chain;
}

std::string log_text(std::string_view text, std::size_t limit) {
  std::string out;
  // The reserve covers text that needs no escapes; escapes can make the output longer.
  out.reserve(std::min(text.size(), limit));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = pos;
    Utf8Step step = next_code_point(text, pos);
    // Tests where the code point ends, so a sequence that would cross the limit is left out whole;
    // e.g. limit 4 with "abcdé" keeps "abcd" and reports 2 more bytes.
    if (pos > limit) {
      pos = begin;
      break;
    }
    // Every byte of a malformed sequence becomes \xNN, four output characters per input byte, and
    // the limit counts input bytes only.
    if (!step.valid) {
      for (size_t i = begin; i < pos; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      continue;
    }
    char32_t c = step.code_point;
    // Keeps everything from space upward except DEL and the C1 range 0x7F to 0x9F, which are
    // escaped like the C0 controls.
    if (c >= 0x20 && (c < 0x7F || c > 0x9F)) {
      out.append(text.substr(begin, pos - begin));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  // pos rests at the start of the first code point that was not kept, so the count is exactly the
  // number of bytes dropped.
  if (pos < text.size()) out += fmt::format("\u2026[{} more bytes]", text.size() - pos);
  return out;
}

}  // namespace tollmark
