#pragma once
// Internal to the HTTP client: HTTP/1.1 as the plain road writes a request
// and reads its answer, apart from any socket so that the reading can be
// fuzzed.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace tollmark::http::detail {

// The request line and header block, through its empty line: what curl
// would send for the same request. `headers` go out in their order, as
// given, and must have been checked; "accept" "*/*" is added when they set
// none, and the body's length when `with_body`.
std::string request_head(std::string_view method, std::string_view target,
                         std::string_view authority, const Headers& headers, bool with_body,
                         std::size_t body_size);

// Adds one line of an answer's header block (not empty, without its line
// end): a field, its name in lower case and its value without the blanks
// around it, or the folded continuation of the last one. Other lines are
// dropped, as curl drops them.
void add_field_line(Headers& headers, std::string_view line);

// A "content-length" value (its blanks already trimmed): digits only, within
// 64 bits; nullopt for anything else, which both roads refuse.
std::optional<std::uint64_t> content_length_of(std::string_view value);

// curl's bounds on an answer's header block, and on one of its lines with
// its line end (curl holds a line with a terminating zero in a buffer of
// this size, so a line of exactly this many bytes is already refused).
inline constexpr std::uint32_t kHeaderLimit = 300 * 1024;
inline constexpr std::uint32_t kHeaderLineLimit = 100 * 1024;

enum class Fed { NeedMore, Done, Bad, TooLarge };

// Reads an answer as curl does, no stricter: lines may end in a bare line
// feed, header values may hold any byte but the line's end, and the body is
// framed by "transfer-encoding: chunked", else "content-length", else the
// end of the connection.
class ResponseParser {
 public:
  unsigned status = 0;
  Headers headers;
  std::string body;            // body bytes that the reader has not taken yet
  std::uint64_t received = 0;  // body bytes in all
  std::uint32_t passed = 0;    // the bound that the header passed, once put gives TooLarge

  void skip(bool no_body) { no_body_ = no_body; }
  bool is_header_done() const { return stage_ != Stage::Head; }
  bool is_done() const { return stage_ == Stage::Done; }
  // Whether the connection can carry another request once this answer is done.
  bool keep_alive() const { return keep_alive_ && framing_ != Framing::UntilClose; }

  // Takes what it can of `buffer`: the header alone first, the body when it
  // is asked for.
  Fed put(boost::beast::flat_buffer& buffer);

  // The connection ended: the end of a body that runs until then, else a cut.
  bool put_eof();

 private:
  enum class Stage { Head, Body, Done };
  enum class Framing { None, Length, Chunked, UntilClose };
  enum class Chunk { Size, Data, DataEnd, Trailer };

  Fed put_head(std::string_view data, std::size_t& used);
  Fed frame(bool http10);
  void take(std::string_view bytes);
  Fed put_body(std::string_view data, std::size_t& used);
  Fed put_chunked(std::string_view data, std::size_t& used);

  bool no_body_ = false;
  Stage stage_ = Stage::Head;
  Framing framing_ = Framing::None;
  Chunk chunk_ = Chunk::Size;
  std::uint64_t remaining_ = 0;
  bool keep_alive_ = true;
};

}  // namespace tollmark::http::detail
