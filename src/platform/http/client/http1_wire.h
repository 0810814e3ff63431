#pragma once
// Internal to the HTTP client: HTTP/1.1 as the plain transport writes a
// request and reads its answer, apart from any socket so that the reading can
// be fuzzed.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/answer_head.h"
#include "platform/http/http_types.h"

namespace tollmark::http::detail {

// The request line and header block, through its empty line: what curl
// would send for the same request. `headers` go out in their order, as
// given, and must have been checked; "accept" "*/*" is added when they set
// none, and the body's length when `with_body`.
std::string request_head(std::string_view method, std::string_view target,
                         std::string_view authority, const Headers& headers, bool with_body,
                         std::size_t body_size);

// curl's bounds on an answer's header block, and on one of its lines with
// its line end (curl holds a line with a terminating zero in a buffer of
// this size, so a line of exactly this many bytes is already refused).
inline constexpr std::uint32_t kHeaderLimit = 300 * 1024;
inline constexpr std::uint32_t kHeaderLineLimit = 100 * 1024;
// curl's bound on one trailer line of a chunked body: it holds the line with
// a CR LF and a terminating zero in a buffer of this size.
inline constexpr std::uint32_t kTrailerLineLimit = 4 * 1024;

enum class Fed { NeedMore, Done, Bad, TooLarge };

// What a broken chunked body fails with, on both transports.
inline constexpr const char* kBadChunks = "Malformed encoding found in chunked-encoding";
// curl's text for a chunk size past what its signed 64-bit size can hold.
inline constexpr const char* kBadChunkSize =
    "Illegal or missing hexadecimal sequence in chunked-encoding";

// A chunked body, read as both transports read it: the chunks' bytes, without
// their size lines, extensions and trailers. A size of more than 16 hex digits
// or past curl's signed 64-bit bound, a size line with its extensions longer
// than kHeaderLimit and a trailer line that curl cannot hold are refused,
// wherever the reads cut them.
class ChunkedBody {
 public:
  // Takes what it can of `data`, the chunks' bytes appended to `out`. `used`
  // tells how much of `data` the body took: all of it until the body's end
  // (a line begun is kept here until it is whole), nothing past that end.
  Fed put(std::string_view data, std::size_t& used, std::string& out);
  bool is_done() const { return chunk_ == Chunk::Done; }
  // Why put gave Bad: its text, as the client's errors give it.
  const char* fault() const { return fault_; }

 private:
  enum class Chunk { Size, Data, DataEnd, Trailer, Done };

  Fed take_line(std::string_view line);
  // The most bytes a line may have before its line end, in this state.
  std::size_t line_limit() const;
  Fed bad(const char* why);

  Chunk chunk_ = Chunk::Size;
  const char* fault_ = kBadChunks;
  std::uint64_t remaining_ = 0;
  std::string line_;  // the beginning of a line that the last piece cut
};

// Reads an answer as curl does, no stricter: lines may end in a bare line
// feed, header values may hold any byte but the line's end, and the body is
// framed by "transfer-encoding" (Coding), else "content-length", else the end
// of the connection. Its head is read, and refused where it must be, by
// AnswerHead, line by line as each one arrives.
class ResponseParser {
 public:
  // Once the header is done (is_header_done): the answer's head.
  unsigned status() const { return head_.status(); }
  const Headers& headers() const { return head_.headers(); }
  Headers take_headers() { return head_.take_headers(); }
  bool is_redirect() const { return head_.is_redirect(); }

  std::string body;            // body bytes that the reader has not taken yet
  std::uint64_t received = 0;  // body bytes in all
  std::uint32_t passed = 0;    // the bound that the header passed, once put gives TooLarge
  // Why put gave Bad: its text, as the client's errors give it.
  std::string fault;

  void skip(bool no_body) { no_body_ = no_body; }
  bool is_header_done() const { return stage_ != Stage::Head; }
  bool is_done() const { return stage_ == Stage::Done; }
  // Whether the connection can carry another request once this answer is done.
  bool keep_alive() const { return head_.keep_alive() && framing_ != Framing::UntilClose; }

  // Takes what it can of `buffer`: the header alone first, the body when it
  // is asked for.
  Fed put(boost::beast::flat_buffer& buffer);

  // The connection ended: the end of a body that runs until then, else a cut.
  bool put_eof();

 private:
  enum class Stage { Head, Body, Done };
  enum class Framing { None, Length, Chunked, UntilClose };

  Fed put_head(std::string_view data, std::size_t& used);
  Fed frame();
  void take(std::string_view bytes);
  Fed put_body(std::string_view data, std::size_t& used);
  Fed bad(std::string why);

  AnswerHead head_;
  std::size_t head_size_ = 0;  // of the lines that head_ took
  bool no_body_ = false;
  Stage stage_ = Stage::Head;
  Framing framing_ = Framing::None;
  ChunkedBody chunks_;
  std::uint64_t remaining_ = 0;
};

}  // namespace tollmark::http::detail
