// An upstream's answer must read the same wherever the connection's reads
// cut it: the status, the headers, the body, and where the reading stopped
// (done, a fault, or waiting for more). The body never holds more bytes than
// arrived, and nothing past the answer's end is taken.
//
// Input: one byte k (taken modulo 17), then k cut steps of two bytes each
// (little-endian chunk lengths, 0 allowed), then the bytes of the answer. The
// answer is fed in those chunks, the rest as a last one, and compared with
// feeding it whole. The first bit of byte k asks for a HEAD request's answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "platform/http/client/http1_wire.h"

namespace {

using tollmark::fuzz::cut_input;
using tollmark::fuzz::CutInput;
using tollmark::http::Headers;
using tollmark::http::detail::Fed;
using tollmark::http::detail::ResponseParser;

struct Outcome {
  unsigned status = 0;
  Headers headers;
  std::string body;
  Fed last = Fed::NeedMore;
  std::size_t left = 0;  // bytes not taken after the end
  bool ended_at_eof = false;

  bool operator==(const Outcome&) const = default;
};

// Reads as the plain client does: interim answers skipped, the body taken as
// it comes, the end of the connection after the last chunk.
Outcome read(const std::vector<std::string_view>& chunks, bool head) {
  Outcome out;
  std::optional<ResponseParser> parser;
  parser.emplace();
  parser->skip(head);
  boost::beast::flat_buffer buffer;
  std::size_t fed_bytes = 0;
  for (std::string_view chunk : chunks) {
    if (chunk.empty()) continue;  // a read gives at least a byte
    auto space = buffer.prepare(chunk.size());
    std::memcpy(space.data(), chunk.data(), chunk.size());
    buffer.commit(chunk.size());
    fed_bytes += chunk.size();
    while (buffer.size() > 0 && !parser->is_done()) {
      std::size_t before = buffer.size();
      out.last = parser->put(buffer);
      // The body read before a fault is still handed over, then the fault.
      out.body += parser->body;
      parser->body.clear();
      if (out.last == Fed::Bad || out.last == Fed::TooLarge) break;
      if (parser->is_header_done() && parser->status() >= 100 && parser->status() < 200) {
        parser.emplace();
        parser->skip(head);
        continue;
      }
      if (buffer.size() == before) break;
    }
    if (out.last == Fed::Bad || out.last == Fed::TooLarge) break;
    if (out.body.size() > fed_bytes) {
      std::fprintf(stderr, "http answer: %zu body bytes from %zu\n", out.body.size(), fed_bytes);
      std::abort();
    }
  }
  if (out.last != Fed::Bad && out.last != Fed::TooLarge) {
    if (parser->is_done()) {
      out.last = Fed::Done;
    } else if (parser->is_header_done()) {
      out.ended_at_eof = parser->put_eof();
    }
  }
  if (parser->is_header_done()) {
    out.status = parser->status();
    out.headers = parser->headers();
  }
  out.left = parser->is_done() ? buffer.size() : 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = data[0] & 0x80;
  const CutInput input = cut_input(data, size);
  Outcome whole = read({input.whole}, head);
  Outcome cut = read(input.chunks, head);
  if (!(whole == cut)) {
    std::fprintf(stderr, "http answer: read differently when cut (status %u/%u, body %zu/%zu)\n",
                 whole.status, cut.status, whole.body.size(), cut.body.size());
    std::abort();
  }
  return 0;
}
