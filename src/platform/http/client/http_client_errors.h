#pragma once
// Internal to the HTTP client: the texts of its errors, built here alone so
// that both transports name a failure the same way, and the kinds of curl's.

#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/http/client/http_client.h"

namespace tollmark::http::detail {

inline constexpr const char* kCancelled = "request cancelled";
inline constexpr const char* kHeaderCut = "the connection closed before the answer's header ended";

// A request to `shown_url` that failed at the step its kind names: "error
// following redirect for …" (Redirect), "error reading response body from …"
// (Body), "error decoding response body from …" (Decode), else "error
// sending request to …".
HttpClientError url_error(HttpClientError::Kind kind, const std::string& shown_url,
                          std::vector<std::string> causes, bool timed_out = false);

// A failure of the client's own (not one that curl reports), before the
// answer's headers and after.
HttpClientError send_error(const std::string& shown_url, std::string cause);
HttpClientError body_error(const std::string& shown_url, std::string cause);

// The cause of a request that redirects ended: `limit` is the most that the
// client follows in a row, however many of them either transport followed.
std::string too_many_redirects(long limit);

// A request that could not be built; `text` says which part of it.
HttpClientError builder_error(std::string text, std::string cause);

// What a transfer of curl's knew as curl ended it with a failure.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  std::string detail;          // curl's own text of it (its error buffer), credentials hidden
  long os_error = 0;           // the system's error of the last socket call, 0 for none
  bool headers_ready = false;  // the answer's headers had been handed over
  bool answered = false;       // the status line of an answer had come
  bool ready_to_send = false;  // the connection had been ready to carry the request
  long redirects = 0;          // that curl followed
  long redirect_limit = 0;     // that the client follows in all, as the error shows it
};

// The error of such a transfer to `shown_url`: its kind by the step that
// failed, the time-out's flag, and its causes (curl's text, or curl's name of
// the code; then the system's error).
HttpClientError curl_error(const std::string& shown_url, CurlFailure failure);

}  // namespace tollmark::http::detail
