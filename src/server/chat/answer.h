#pragma once
// What the chat roads read of a chat service's answer: the usage it reports,
// of a whole body or of the lines of a stream, as one `Usage`; the headers of
// it that reach the client (the rate-limit headers and retry hints, its
// request id). Reading only: what is counted and sent is the callers'.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_types.h"

namespace tollmark {

struct Usage {
  uint64_t input = 0;   // "usage"."prompt_tokens"
  uint64_t output = 0;  // "usage"."completion_tokens"
  friend bool operator==(const Usage&, const Usage&) = default;
};

// ---- A whole answer ----

// The usage that a whole answer body reports; nullopt when the body is not one
// JSON value. A count that is not a non-negative integer without fraction or
// exponent that fits in 64 bits counts 0.
std::optional<Usage> whole_answer_usage(std::string_view body);

// ---- The lines of a streamed answer ----

// A line longer than this is never read, however the stream is cut: an
// unfinished one is dropped once it passes the bound, and so is the rest of it
// up to its line feed. A stream without line feeds thus cannot make the
// reader grow, and the end of a dropped line is not taken for a line of its own.
inline constexpr std::size_t kMaxPendingLine = 65536;

// The server-sent-events lines of a stream, read apart from the source of the
// bytes. Only a line feed ends a line; a carriage return before it is dropped.
// Every data line whose JSON payload holds a usage object with two
// non-negative integer counts, not both zero, gives one Usage.
class SseUsageReader {
 public:
  // Takes the next chunk and appends the usage of every line it completes.
  void feed(std::string_view chunk, std::vector<Usage>& found);
  // The unfinished last line kept so far.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool dropping_ = false;  // inside a line that passed kMaxPendingLine
};

// The usage of one line (without its line feed), if it has any.
std::optional<Usage> usage_of_line(std::string_view line);

// ---- The headers passed on ----

// Appends to `out` every value of every rate-limit header of `answer`
// ("x-ratelimit-*", "x-request-limit*") and of its retry hints ("retry-after",
// "retry-after-ms") whose value is tabs and printable ASCII, in the order the
// answer gave them, under the same name. The hints let a client wait as long
// as the upstream asked before it retries, instead of guessing.
void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out);

// The answer's own "x-request-id", first of its kind, when it may be passed on
// byte for byte: it holds no control character other than tab.
const std::string* request_id(const http::Headers& answer);

}  // namespace tollmark
