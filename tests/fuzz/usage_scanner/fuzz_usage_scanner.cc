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

#include "cut_input.h"
#include "server/chat/answer.h"

namespace {

using tollmark::Usage;

void check_pending(const tollmark::SseUsageReader& reader) {
  if (reader.pending() > tollmark::kMaxPendingLine) {
    std::fprintf(stderr, "usage scanner: %zu bytes pending\n", reader.pending());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tollmark::fuzz::CutInput input = tollmark::fuzz::cut_input(data, size);

  std::vector<Usage> whole;
  tollmark::SseUsageReader one;
  one.feed(input.whole, whole);
  check_pending(one);

  std::vector<Usage> pieces;
  tollmark::SseUsageReader cut;
  for (std::string_view chunk : input.chunks) {
    cut.feed(chunk, pieces);
    check_pending(cut);
  }

  if (pieces != whole) {
    std::fprintf(stderr, "usage scanner: %zu counts in one chunk, %zu when cut\n", whole.size(),
                 pieces.size());
    std::abort();
  }
  return 0;
}
