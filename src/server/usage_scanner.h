#pragma once
// The body of every streamed chat answer: passes the answer's chunks on to the
// client exactly as they arrive and, on the side, reads the server-sent-events
// lines that pass through and adds the token usage of their "data:" lines to
// `Stats`. It logs one line when the answer ends or fails.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/http_client.h"
#include "platform/http/server/http_server.h"
#include "server/locked.h"
#include "server/stats.h"

namespace tollmark {

// A line longer than this is never read, however the stream is cut: an
// unfinished one is dropped once it passes the bound, and so is the rest of it
// up to its line feed. A stream without line feeds thus cannot make the
// scanner grow, and the end of a dropped line is not taken for a line of its own.
inline constexpr std::size_t kMaxPendingLine = 65536;

struct StreamUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};

// The line reading apart from the source of the bytes. Only a line feed ends a
// line; a carriage return before it is dropped. Every data line whose JSON
// payload holds a usage object with two non-negative integer counts, not both
// zero, gives one StreamUsage.
class SseUsageReader {
 public:
  // Takes the next chunk and appends the usage of every line it completes.
  void feed(std::string_view chunk, std::vector<StreamUsage>& found);
  // The unfinished last line kept so far.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool dropping_ = false;  // inside a line that passed kMaxPendingLine
};

// The usage of one line (without its line feed), if it has any.
std::optional<StreamUsage> usage_of_line(std::string_view line);

class UsageScanner final : public http::BodySource {
 public:
  // `model` names the entry of `per_model` that the usage goes to; `local`
  // picks the local model's stream counters over the remote ones.
  UsageScanner(http::ClientResponse inner, std::shared_ptr<Locked<Stats>> stats, std::string model,
               bool local);

  // A data chunk unchanged, the end, or an error that ends the client's body
  // abnormally. After the end or an error every call gives the same again.
  boost::asio::awaitable<http::Chunk> next() override;
  // The answer's own: its total time-out.
  std::chrono::steady_clock::time_point deadline() const override { return inner_.deadline(); }

 private:
  void count(const StreamUsage& usage);
  float elapsed_seconds() const;

  SseUsageReader reader_;
  std::string model_;
  std::string shown_model_;  // the model as log lines write it
  std::chrono::steady_clock::time_point started_;
  http::ClientResponse inner_;  // owned: dropping the scanner cancels the transfer
  std::shared_ptr<Locked<Stats>> stats_;
  uint64_t bytes_ = 0;
  bool local_;
  bool finished_ = false;
  http::Chunk::Kind final_kind_ = http::Chunk::Kind::End;
  std::vector<StreamUsage> found_;  // reused between chunks
};

}  // namespace tollmark
