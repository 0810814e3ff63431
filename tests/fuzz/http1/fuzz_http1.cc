// Arbitrary bytes on an HTTP/1.1 connection: the server answers with whole
// responses, one per request it took, or closes; it never crashes and never
// keeps a task alive after the client has gone.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_exchange.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// Reads the answer as a sequence of responses; the n-th final response answers
// the n-th request the handler saw (a HEAD answer carries no body), and any
// after those are the server's own refusals.
void check_responses(const tollmark::fuzz::Exchange& x) {
  std::string_view rest = x.answer;
  size_t final_responses = 0;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    if (final_responses < x.methods.size() && x.methods[final_responses] == "HEAD") {
      parser.skip(true);
    }
    beast::error_code ec;
    for (;;) {
      size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) tollmark::fuzz::fail("a response that does not parse:", x.answer);
      if (parser.is_done() || used == 0) break;
    }
    if (!parser.is_done()) {
      // Only a body that ends with the connection may be left open.
      if (!rest.empty() || !parser.is_header_done()) {
        tollmark::fuzz::fail("an incomplete response:", x.answer);
      }
      parser.put_eof(ec);
      if (ec) tollmark::fuzz::fail("an incomplete response:", x.answer);
      break;
    }
    if (parser.get().result_int() >= 200) ++final_responses;
  }
  if (final_responses > x.methods.size() + 1) {
    tollmark::fuzz::fail("more responses than requests:", x.answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The HTTP/2 preface belongs to the other target.
  if (input.starts_with("PRI ")) return 0;
  check_responses(tollmark::fuzz::exchange(input));
  return 0;
}
