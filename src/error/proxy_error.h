#pragma once
// The error of a request or of start-up: a closed set of cases, each with its
// HTTP status and upper-case code. A handler's error becomes an answer with
// that status and the document {"error":{"code":...,"message":...}}, whose
// message is the display form; start-up prints the debug form instead.

#include <string>
#include <variant>

#include "config/config_error.h"
#include "platform/http/client/http_client.h"
#include "platform/http/server/http_server.h"
#include "platform/io_error.h"

namespace tollmark {

// What the Json case keeps of a failure of the JSON reader or writer: its two
// forms, taken when the error is raised.
struct JsonFailure {
  std::string display;
  std::string debug;
};

class ProxyError {
 public:
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
  };

  static ProxyError config(ConfigError error);
  static ProxyError http(http::HttpClientError error);
  static ProxyError json(JsonFailure failure);
  static ProxyError io(IoError error);
  static ProxyError llm(std::string text);
  static ProxyError intent(std::string text);
  static ProxyError image(std::string text);
  static ProxyError timeout(std::string text);
  static ProxyError invalid_request(std::string text);
  static ProxyError upstream(std::string text);
  static ProxyError routing(std::string text);
  static ProxyError tool_execution(std::string text);

  Kind kind() const { return kind_; }
  unsigned status() const;
  // "UPSTREAM_ERROR", "INVALID_REQUEST", ...
  const char* error_code() const;

  // The case's prefix and the carried value's display text:
  // "Upstream error: Failed to call upstream: ...".
  std::string display() const;
  // The case's name and the carried value's debug form in parentheses:
  // Config(Validation("Invalid bind address: invalid socket address syntax")).
  std::string debug() const;

  // The answer: the case's status, "content-type" "application/json" and the
  // error document. Nothing else is added here.
  http::Response into_response() &&;

  const ConfigError* config_error() const { return std::get_if<ConfigError>(&value_); }
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }

 private:
  using Value = std::variant<ConfigError, http::HttpClientError, JsonFailure, IoError, std::string>;
  ProxyError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

const char* error_code(ProxyError::Kind kind);

}  // namespace tollmark
