#include "platform/http/client/http_client_errors.h"

#include "platform/debug_text.h"

namespace tollmark::http {

HttpClientError::HttpClientError(Kind kind, std::string text, std::vector<std::string> causes,
                                 bool timed_out)
    : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), timed_out_(timed_out) {}

namespace {

const char* kind_name(HttpClientError::Kind kind) {
  switch (kind) {
    case HttpClientError::Kind::Builder:
      return "Builder";
    case HttpClientError::Kind::Connect:
      return "Connect";
    case HttpClientError::Kind::Timeout:
      return "Timeout";
    case HttpClientError::Kind::Request:
      return "Request";
    case HttpClientError::Kind::Redirect:
      return "Redirect";
    case HttpClientError::Kind::Body:
      return "Body";
    case HttpClientError::Kind::Decode:
      return "Decode";
  }
  return "Unknown";
}

const char* step_text(HttpClientError::Kind kind) {
  switch (kind) {
    case HttpClientError::Kind::Redirect:
      return "error following redirect for ";
    case HttpClientError::Kind::Body:
      return "error reading response body from ";
    case HttpClientError::Kind::Decode:
      return "error decoding response body from ";
    default:
      return "error sending request to ";
  }
}

}  // namespace

std::string HttpClientError::debug() const {
  std::string out = "HttpClientError { kind: ";
  out += kind_name(kind_);
  out += ", timeout: ";
  out += timed_out_ ? "true" : "false";
  out += ", text: ";
  append_debug_quoted(out, text_);
  out += ", causes: [";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, causes_[i]);
  }
  out += "] }";
  return out;
}

namespace detail {

HttpClientError url_error(HttpClientError::Kind kind, const std::string& shown_url,
                          std::vector<std::string> causes, bool timed_out) {
  std::string text = step_text(kind);
  text += shown_url;
  return HttpClientError(kind, std::move(text), std::move(causes), timed_out);
}

HttpClientError send_error(const std::string& shown_url, std::string cause) {
  return url_error(HttpClientError::Kind::Request, shown_url, {std::move(cause)});
}

HttpClientError body_error(const std::string& shown_url, std::string cause) {
  return url_error(HttpClientError::Kind::Body, shown_url, {std::move(cause)});
}

std::string too_many_redirects(long limit) {
  return "Maximum (" + std::to_string(limit) + ") redirects followed";
}

HttpClientError builder_error(std::string text, std::string cause) {
  return HttpClientError(HttpClientError::Kind::Builder, std::move(text), {std::move(cause)},
                         false);
}

}  // namespace detail
}  // namespace tollmark::http
