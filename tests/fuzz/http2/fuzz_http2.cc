// HTTP/2 frames after a valid client preface, through the same server: the
// server writes whole frames, beginning with its SETTINGS, and answers with
// responses, RST_STREAM or GOAWAY; it never crashes and never keeps a task
// alive after the client has gone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_exchange.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kSettings = 0x4;
constexpr size_t kFrameHeader = 9;
constexpr size_t kDefaultMaxFrame = 16384;

void check_frames(std::string_view answer) {
  bool first = true;
  while (!answer.empty()) {
    if (answer.size() < kFrameHeader) tollmark::fuzz::fail("a cut frame header");
    auto byte = [&](size_t i) { return size_t{static_cast<uint8_t>(answer[i])}; };
    size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (first && byte(3) != kSettings) tollmark::fuzz::fail("the first frame is not SETTINGS");
    // The server never raises the client's frame size limit.
    if (length > kDefaultMaxFrame) tollmark::fuzz::fail("a frame over the default maximum size");
    if (answer.size() < kFrameHeader + length) tollmark::fuzz::fail("a cut frame");
    answer.remove_prefix(kFrameHeader + length);
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  check_frames(tollmark::fuzz::exchange(input).answer);
  return 0;
}
