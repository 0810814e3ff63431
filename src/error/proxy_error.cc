/*
 * Maps each ProxyError case to a name, an HTTP status, an upper-case code and a message prefix
 * through one table indexed by the case, and turns the carried value into text with two visitors.
 * The factory functions pair each case with one variant alternative: Config, Http, Json and Io
 * carry their own error types, and every other case carries plain text. display and debug join a
 * table row with a visitor's text, and into_response builds the JSON error body from error_code
 * and display.
 */
#include "error/proxy_error.h"

#include "json/json_value.h"
#include "json/json_writer.h"
#include "platform/debug_text.h"

namespace tollmark {
namespace {

// One row of the case table: name feeds debug, status the response, code the body's "code" field,
// and prefix the start of display.
struct CaseInfo {
  const char* name;
  unsigned status;
  const char* code;
  const char* prefix;
};

// In the order of ProxyError::Kind.
constexpr CaseInfo kCases[] = {
    {"Config", 500, "CONFIG_ERROR", "Configuration error: "},
    {"Http", 502, "HTTP_ERROR", "HTTP request error: "},
    {"Json", 400, "JSON_ERROR", "JSON error: "},
    {"Llm", 502, "LLM_ERROR", "LLM inference error: "},
    {"Intent", 500, "INTENT_ERROR", "Intent classification error: "},
    {"Image", 422, "IMAGE_ERROR", "Image processing error: "},
    {"Io", 500, "IO_ERROR", "IO error: "},
    {"Timeout", 504, "TIMEOUT_ERROR", "Timeout error: "},
    {"InvalidRequest", 400, "INVALID_REQUEST", "Invalid request: "},
    {"Upstream", 502, "UPSTREAM_ERROR", "Upstream error: "},
    {"Routing", 500, "ROUTING_ERROR", "Routing error: "},
    {"ToolExecution", 500, "TOOL_EXECUTION_ERROR", "Tool execution error: "},
};

// kCases is indexed by the enum's underlying value, so its rows must follow the declaration order
// of ProxyError::Kind, one row per case.
const CaseInfo& info(ProxyError::Kind kind) {
  return kCases[static_cast<size_t>(kind)];
}

// One overload per alternative of the variant; std::visit picks it by the alternative held, so a
// text case such as Routing yields its text unchanged.
struct DisplayText {
  std::string operator()(const ConfigError& e) const { return e.display(); }
  std::string operator()(const http::HttpClientError& e) const { return e.text(); }
  std::string operator()(const JsonFailure& e) const { return e.display; }
  std::string operator()(const IoError& e) const { return e.display(); }
  std::string operator()(const std::string& text) const { return text; }
};

// Text cases are quoted through debug_quote, so debug of timeout("slow") reads Timeout(...) with
// the text in quotes, while structured errors give their own debug form.
struct DebugText {
  std::string operator()(const ConfigError& e) const { return e.debug(); }
  std::string operator()(const http::HttpClientError& e) const { return e.debug(); }
  std::string operator()(const JsonFailure& e) const { return e.debug; }
  std::string operator()(const IoError& e) const { return e.debug(); }
  std::string operator()(const std::string& text) const { return debug_quote(text); }
};

}  // namespace

// Only these functions reach the private constructor, which keeps each case paired with exactly
// one alternative of the variant.
ProxyError ProxyError::config(ConfigError error) {
  return ProxyError(Kind::Config, std::move(error));
}
ProxyError ProxyError::http(http::HttpClientError error) {
  return ProxyError(Kind::Http, std::move(error));
}
ProxyError ProxyError::json(JsonFailure failure) {
  return ProxyError(Kind::Json, std::move(failure));
}
ProxyError ProxyError::io(IoError error) {
  return ProxyError(Kind::Io, std::move(error));
}
ProxyError ProxyError::llm(std::string text) {
  return ProxyError(Kind::Llm, std::move(text));
}
ProxyError ProxyError::intent(std::string text) {
  return ProxyError(Kind::Intent, std::move(text));
}
ProxyError ProxyError::image(std::string text) {
  return ProxyError(Kind::Image, std::move(text));
}
ProxyError ProxyError::timeout(std::string text) {
  return ProxyError(Kind::Timeout, std::move(text));
}
ProxyError ProxyError::invalid_request(std::string text) {
  return ProxyError(Kind::InvalidRequest, std::move(text));
}
ProxyError ProxyError::upstream(std::string text) {
  return ProxyError(Kind::Upstream, std::move(text));
}
ProxyError ProxyError::routing(std::string text) {
  return ProxyError(Kind::Routing, std::move(text));
}
ProxyError ProxyError::tool_execution(std::string text) {
  return ProxyError(Kind::ToolExecution, std::move(text));
}

unsigned ProxyError::status() const {
  return info(kind_).status;
}

const char* ProxyError::error_code() const {
  return info(kind_).code;
}

// The same table's code for a case, for callers that have a Kind but no error value.
const char* error_code(ProxyError::Kind kind) {
  return info(kind).code;
}

// For example, invalid_request("missing model").display() is "Invalid request: missing model".
std::string ProxyError::display() const {
  return info(kind_).prefix + std::visit(DisplayText{}, value_);
}

std::string ProxyError::debug() const {
  return std::string(info(kind_).name) + "(" + std::visit(DebugText{}, value_) + ")";
}

// Consumes the error. For invalid_request("x") this gives status 400 and the body
// {"error":{"code":"INVALID_REQUEST","message":"Invalid request: x"}}.
http::Response ProxyError::into_response() && {
  JsonObject inner{{"code", error_code()}, {"message", display()}};
  JsonValue document = JsonObject{{"error", std::move(inner)}};
  http::Response response;
  response.status = status();
  response.headers.push_back({"content-type", "application/json"});
  response.body = to_json(document);
  return response;
}

}  // namespace tollmark
