#pragma once
// Internal to the HTTP client: the body of one answer as each transport reads
// it (a transfer of curl's, an exchange of the plain transport), behind the
// one interface that ClientResponse holds.
//
// Lifetime: the response owns its body, but a read holds the body until it
// is back, so a read that waits survives its response being dropped (and
// then ends with an error). The total time-out is the body's own: past its
// deadline a read that has not reached the end fails, whatever is at hand.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/http_client.h"

namespace tollmark::http::detail {

using ChunkResult = Result<std::optional<std::string>, HttpClientError>;

class ResponseBody {
 public:
  ResponseBody() = default;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  virtual ~ResponseBody() = default;

  // The bytes that arrived since the last read (waiting until some do);
  // nullopt at the end. After an error or the end, the same again.
  virtual boost::asio::awaitable<ChunkResult> next_chunk() = 0;
  // The reader's coroutine was cancelled before a read: the body ends, its
  // connection closed; gives the error of that read.
  virtual HttpClientError cancelled_read() = 0;
  // The reader gives up before the end, for `cause`: the body fails (a read
  // that waits ends with it) and its connection is closed. Gives the failure
  // that every later read gives, the first one if it had failed already.
  virtual HttpClientError give_up(std::string cause) = 0;
  // The response is dropped: a body not read to its end is cancelled and
  // its connection closed.
  virtual void abandon() = 0;
  // When the total time-out runs out.
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
};

// An answer whose status and headers are in, with its body to read: what
// either transport gives once it has the head of the final answer.
struct AnswerStart {
  std::shared_ptr<ResponseBody> body;
  unsigned status = 0;
  Headers headers;
  // A redirect for the client to follow, its "location" among the headers:
  // nothing more is read of this answer. Only the plain transport leaves one
  // to the client; curl follows its own.
  bool redirect = false;
};

// `start` + `timeout`, or the farthest time point for a time-out beyond it.
inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      steady_clock::time_point::max() - start);
  return timeout >= room ? steady_clock::time_point::max() : start + timeout;
}

}  // namespace tollmark::http::detail
