/*
 * Picks out the answer headers that are passed to the client. Names are compared without regard to
 * case, and each value is checked by the http helpers before it is copied.
 */
#include "server/answer_headers.h"

#include "platform/ascii.h"

namespace tollmark {

bool is_rate_limit_header(std::string_view name) {
  auto starts = [name](std::string_view prefix) {
    // The length test comes first, so a name shorter than the prefix never matches;
    // "x-request-limit" has no trailing dash, so "x-request-limits" matches too.
    return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
  };
  return starts("x-ratelimit-") || starts("x-request-limit");
}

namespace {

// The statistics keep only the rate-limit headers; these go to the client alone.
bool is_retry_hint_header(std::string_view name) {
  return iequals(name, "retry-after") || iequals(name, "retry-after-ms");
}

}  // namespace

void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out) {
  for (const http::Header& header : answer) {
    if ((is_rate_limit_header(header.name) || is_retry_hint_header(header.name)) &&
        http::is_printable_header_value(header.value))
      out.push_back(header);
  }
}

const std::string* request_id(const http::Headers& answer) {
  for (const http::Header& header : answer)
    if (header.name == "x-request-id")
      return http::is_control_free_header_value(header.value) ? &header.value : nullptr;
  return nullptr;
}

}  // namespace tollmark
