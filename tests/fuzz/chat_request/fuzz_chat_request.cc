// Any bytes give a request or one failure that says where it happened; a
// request that reads is read back from its written form as the same record,
// kept keys in the same order, and written the same way again. The one allowed
// difference: a temperature or top_p beyond the 32-bit range reads as infinity
// and is written as null, which reads back as absent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat_types/chat_types.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "chat request: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Whether line and column name a place in `input`: the line exists and the
// column is at most the number of bytes of that line (the end counts).
bool place_within(std::string_view input, size_t line, size_t column) {
  if (line == 0) return false;
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t feed = input.find('\n', start);
    if (feed == std::string_view::npos) return false;
    start = feed + 1;
  }
  size_t end = input.find('\n', start);
  size_t length = (end == std::string_view::npos ? input.size() : end) - start;
  return column <= length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = tollmark::chat_request_from_json(input);
  if (!read) {
    const tollmark::JsonReadFailure& failure = read.error();
    if (failure.message.empty() || failure.text().empty()) fail("empty failure text", input);
    if (!place_within(input, failure.line, failure.column))
      fail("place outside the input", failure.text());
    return 0;
  }
  std::string written = tollmark::chat_request_to_json(*read);
  auto again = tollmark::chat_request_from_json(written);
  if (!again) fail("written request does not read", again.error().text() + " in " + written);
  tollmark::ChatCompletionRequest settled = tollmark::clone_chat_request(*read);
  for (auto* field : {&settled.temperature, &settled.top_p}) {
    if (*field && !std::isfinite(**field)) field->reset();
  }
  if (!(*again == settled)) fail("second reading differs", written);
  std::string expected = tollmark::chat_request_to_json(settled);
  std::string rewritten = tollmark::chat_request_to_json(*again);
  if (rewritten != expected) fail("second writing differs", written + " | " + rewritten);
  return 0;
}
