/*
 * Builds the client's error values: their debug text, their "error … for URL" text by kind, and
 * the kind and causes of a failed curl transfer. curl_error first gathers causes (curl's own text
 * or the code's name, then the system's error), then picks the kind: by whether the answer's
 * headers had been handed over, else by the code and how far the transfer had got. All error
 * values that take a URL go through url_error, so the text always starts with the step's prefix.
 */
#include "platform/http/client/http_client_errors.h"

#include "platform/debug_text.h"
#include "platform/io_error.h"

namespace tollmark::http {

HttpClientError::HttpClientError(Kind kind, std::string text, std::vector<std::string> causes,
                                 bool timed_out)
    : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), timed_out_(timed_out) {}

namespace {

// Names each kind for debug(); "Unknown" is reached only for a value outside the enum.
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

// The prefix that url_error puts before the URL; Timeout, Connect, Request and Builder all share
// the sending text.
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

// Gives, for example, HttpClientError { kind: Timeout, timeout: true, text: "…", causes: ["…",
// "…"] }, each string quoted by append_debug_quoted.
std::string HttpClientError::debug() const {
  std::string out = "HttpClientError { kind: ";
  out += kind_name(kind_);
  out += ", timeout: ";
  out += timed_out_ ? "true" : "false";
  out += ", text: ";
  append_debug_quoted(out, text_);
  out += ", causes: [";
  // A comma goes only between causes, so an empty list prints as "[]".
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

HttpClientError curl_error(const std::string& shown_url, CurlFailure failure) {
  using Kind = HttpClientError::Kind;
  const CURLcode code = failure.code;
  // The flag follows the code alone, whatever kind is chosen below: a time-out while the body is
  // read is a Body error with the flag set.
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  std::vector<std::string> causes;
  std::string detail = std::move(failure.detail);
  // curl wanted to send the request again on a new connection (on_seek).
  if (code == CURLE_SEND_FAIL_REWIND && !failure.answered) {
    detail = "the connection ended without an answer after the request went out";
  }
  // curl counts only the redirects it followed itself; the plain transport
  // may have followed the first.
  if (code == CURLE_TOO_MANY_REDIRECTS) detail = too_many_redirects(failure.redirect_limit);
  // The error buffer's text is preferred; an empty one falls back to curl's generic name for the
  // code.
  causes.push_back(detail.empty() ? curl_easy_strerror(code) : detail);
  if (failure.os_error != 0) {
    causes.push_back(IoError::from_os(static_cast<int>(failure.os_error)).display());
  }

  // Once the headers were handed over, the step that failed is the body's, whatever the code,
  // except a bad content encoding, which is a Decode error.
  if (failure.headers_ready) {
    Kind kind = code == CURLE_BAD_CONTENT_ENCODING ? Kind::Decode : Kind::Body;
    return url_error(kind, shown_url, std::move(causes), timed_out);
  }

  Kind kind = Kind::Request;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      kind = Kind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the connection could carry the request is reported as failing to
      // connect.
      kind = failure.ready_to_send ? Kind::Timeout : Kind::Connect;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = Kind::Redirect;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Also an answer that is not HTTP ("Received HTTP/0.9"), once the
      // request went out: that answer is bad, not the request.
      kind = failure.redirects > 0    ? Kind::Redirect
             : !failure.ready_to_send ? Kind::Builder
                                      : Kind::Request;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      kind = Kind::Decode;
      break;
    default:
      // Failing before the connection was ready to carry the request (a
      // proxy that refuses the tunnel, say) leaves no connection either.
      if (!failure.ready_to_send) kind = Kind::Connect;
      break;
  }
  return url_error(kind, shown_url, std::move(causes), timed_out);
}

}  // namespace detail
}  // namespace tollmark::http
