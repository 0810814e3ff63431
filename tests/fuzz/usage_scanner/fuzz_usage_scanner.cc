// The token usage read from a stream must not depend on where the stream is
// cut into chunks, and the unfinished line kept between chunks stays bounded.
//
// Input: one byte k (taken modulo 17), then k cut steps of two bytes each
// (little-endian chunk lengths, 0 allowed), then the stream itself. The stream
// is fed in those chunks, the rest as a last one, and compared with feeding it
// whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "server/usage_scanner.h"

namespace {

using tollmark::StreamUsage;

void check_pending(const tollmark::SseUsageReader& reader) {
  if (reader.pending() > tollmark::kMaxPendingLine) {
    std::fprintf(stderr, "usage scanner: %zu bytes pending\n", reader.pending());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cuts = data[0] % 17;
  size_t at = 1;
  std::vector<size_t> steps;
  for (size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2) {
    steps.push_back(size_t{data[at]} | size_t{data[at + 1]} << 8);
  }
  std::string_view stream(reinterpret_cast<const char*>(data) + at, size - at);

  std::vector<StreamUsage> whole;
  tollmark::SseUsageReader one;
  one.feed(stream, whole);
  check_pending(one);

  std::vector<StreamUsage> pieces;
  tollmark::SseUsageReader cut;
  std::string_view rest = stream;
  for (size_t step : steps) {
    size_t n = std::min(step, rest.size());
    cut.feed(rest.substr(0, n), pieces);
    check_pending(cut);
    rest.remove_prefix(n);
  }
  cut.feed(rest, pieces);
  check_pending(cut);

  if (pieces != whole) {
    std::fprintf(stderr, "usage scanner: %zu counts in one chunk, %zu when cut\n", whole.size(),
                 pieces.size());
    std::abort();
  }
  return 0;
}
