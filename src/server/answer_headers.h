#pragma once
// Which headers of a chat service's answer reach the client, and under which
// name: the rate-limit headers and retry hints as they came, and the
// answer's request id.

#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace tollmark {

// Whether a header is one of the rate-limit headers that are copied and counted
// (its name in any case).
bool is_rate_limit_header(std::string_view name);

// Appends to `out` every value of every rate-limit header of `answer`
// ("x-ratelimit-*", "x-request-limit*") and of its retry hints ("retry-after",
// "retry-after-ms") whose value is tabs and printable ASCII, in the order the
// answer gave them, under the same name. The hints let a client wait as long
// as the upstream asked before it retries, instead of guessing.
void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out);

// The answer's own "x-request-id", first of its kind, when it may be passed on
// byte for byte: it holds no control character other than tab.
const std::string* request_id(const http::Headers& answer);

}  // namespace tollmark
