#pragma once
// Internal to the HTTP client: the head of an answer (its status line and
// header fields) as both transports read it, and the rules that refuse a
// broken one, written once. The plain transport's ResponseParser and curl's
// header callback feed it the same lines, so what one transport takes and
// the texts of what it refuses are the other's too.
//
// Each rule reads the head as curl does, and refuses only an answer that
// curl would take for a whole one though it is broken; where curl refuses
// it, the fault is curl's own text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace tollmark::http::detail {

// What a broken head fails with, on both transports.
inline constexpr const char* kWeirdReply = "Weird server reply";
inline constexpr const char* kBadStatus = "Unsupported response code in HTTP response";
inline constexpr const char* kBadVersion = "Unsupported HTTP version in response";
inline constexpr const char* kBadLength = "Invalid Content-Length: value";
inline constexpr const char* kUnaskedSwitch =
    "Received 101 Switching Protocols, but no request asked to switch";
inline constexpr const char* kChunkedNotLast =
    "Received a transfer-encoding with chunked before its last coding";

// How an answer's "transfer-encoding" fields, read as one list, frame its body.
// Any such field leaves "content-length" out of it: a body whose last coding
// is not chunked runs until the end of the connection, as curl reads it.
enum class Coding {
  None,            // no such field
  Chunked,         // chunked is its last coding
  UntilClose,      // other codings only, or none listed
  ChunkedNotLast,  // refused (kChunkedNotLast)
};

// One answer's head, fed a line at a time. A new one for each answer, the
// interim ones included.
class AnswerHead {
 public:
  // Takes the next line of the head (its line end, CR LF or a bare LF, may
  // be left on): the status line first, then the fields, then the empty line
  // that ends the head. False when the answer is refused, at the line that
  // shows it; fault() says why. Nothing is to be fed after a refusal or the
  // end.
  //
  // - The status line must begin "HTTP/" (in any case), else kWeirdReply. It
  //   must be "HTTP/1.0" or "HTTP/1.1", a blank, and three digits from 100 to
  //   599; what follows them is the reason, which may be anything but a
  //   fourth digit. Where curl refuses another, the fault is curl's text;
  //   where curl takes it (a status past 599, blanks before the status or the
  //   version, a version in lower case or that is no number, HTTP/2), the
  //   text curl gives a line of that kind that it refuses.
  // - A status of 101: no request asks to switch protocols, and curl would
  //   take what follows for the body (kUnaskedSwitch).
  // - A field is a name, its colon and its value (names kept in lower case,
  //   values without the blanks around them); a line that begins with a
  //   blank continues the last value; other lines are dropped, as curl drops
  //   them.
  // - At the end, every "content-length" must be digits only, within 64 bits
  //   (curl reads "1x" as 1), and all of them alike (of two that differ curl
  //   takes the last and cuts the body, or hands over part of the next one):
  //   else kBadLength.
  // - At the end of a final answer, the transfer codings must not have
  //   chunked before another (curl would read chunks where the end of the
  //   connection frames the body): else kChunkedNotLast.
  bool put_line(std::string_view line);

  // Its empty line came, and it was taken.
  bool is_done() const { return done_; }
  // 0 until a status line has been taken.
  unsigned status() const { return status_; }
  bool http10() const { return http10_; }
  // An interim answer (100 Continue and the like): the final one follows.
  bool is_interim() const { return status_ >= 100 && status_ < 200; }
  // A redirect: a status of 3xx with a "location".
  bool is_redirect() const;
  // Once done: whether the answer lets its connection carry another request
  // (HTTP/1.1 unless "connection" says "close", HTTP/1.0 only when it says
  // "keep-alive"), as far as its head tells.
  bool keep_alive() const { return keep_alive_; }
  // Every field, in the order received (repeated names kept).
  const Headers& headers() const { return headers_; }
  Headers take_headers() {
    Headers out;
    out.swap(headers_);
    return out;
  }
  // Once done: the answer's "content-length", if it has one.
  std::optional<std::uint64_t> length() const { return length_; }
  // Once done, of a final answer: how its codings frame the body.
  Coding coding() const { return coding_; }
  // Why put_line refused the answer.
  const std::string& fault() const { return fault_; }

 private:
  bool status_line(std::string_view line);
  bool end();
  bool refuse(std::string why);

  unsigned status_ = 0;
  bool http10_ = false;
  bool begun_ = false;
  bool done_ = false;
  Headers headers_;
  std::optional<std::uint64_t> length_;
  Coding coding_ = Coding::None;
  bool keep_alive_ = false;
  std::string fault_;
};

}  // namespace tollmark::http::detail
