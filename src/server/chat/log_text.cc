#include "server/chat/log_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/http/client/http_client.h"
#include "platform/utf8.h"

namespace tollmark {
namespace {

// The controls that change the direction in which a terminal lays out the
// text after them: embeddings and overrides, isolates, and the marks. Shown
// raw, they let a line display other than what it holds.
bool is_direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string error_chain(const http::HttpClientError& error) {
  std::string chain = error.text();
  for (const std::string& cause : error.causes()) {
    chain += " \u2192 ";
    chain += cause;
  }
  return chain;
}

std::string log_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = pos;
    Utf8Step step = next_code_point(text, pos);
    if (pos > limit) {
      pos = begin;
      break;
    }
    if (!step.valid) {
      for (size_t i = begin; i < pos; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      continue;
    }
    char32_t c = step.code_point;
    if (c >= 0x20 && (c < 0x7F || c > 0x9F) && !is_direction_control(c)) {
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
  if (pos < text.size()) out += fmt::format("\u2026[{} more bytes]", text.size() - pos);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tollmark
