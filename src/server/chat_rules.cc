#include "server/chat_rules.h"

#include <algorithm>

#include "server/stats.h"

namespace tollmark {

std::string error_chain(const http::HttpClientError& error) {
  std::string text = error.text();
  for (const std::string& cause : error.causes()) {
    text += " \u2192 ";
    text += cause;
  }
  return text;
}

http::Headers rate_limit_headers(const http::Headers& answer_headers) {
  http::Headers copied;
  for (const http::Header& header : answer_headers) {
    std::string name = header.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    if (is_rate_limit_header(name) && is_printable_header_value(header.value)) {
      copied.push_back(header);
    }
  }
  return copied;
}

}  // namespace tollmark
