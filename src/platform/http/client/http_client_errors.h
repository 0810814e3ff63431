#pragma once
// Internal to the HTTP client: the texts of its errors, built here alone so
// that both roads name a failure the same way.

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
// client follows in a row, however many of them either road followed.
std::string too_many_redirects(long limit);

// A request that could not be built; `text` says which part of it.
HttpClientError builder_error(std::string text, std::string cause);

}  // namespace tollmark::http::detail
