#pragma once
// A server on loopback port 0 running on its own event loop, a blocking raw
// HTTP/1.1 client, and body sources that record how they are used.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/http/server/http_server.h"

namespace tollmark::http::test {

class TestServer {
 public:
  explicit TestServer(Handler handler, HttpServerOptions options = {});
  ~TestServer();
  unsigned short port() const { return port_; }
  EventLoop& loop() { return *loop_; }

 private:
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<HttpServer> server_;
  unsigned short port_ = 0;
};

// A handler that answers "<method> <target> <path> <body size>" (status 413
// and " too-large" for an oversized body) and keeps every request it saw.
struct Recorder {
  std::mutex mutex;
  std::vector<Request> requests;

  Handler handler();
  Request last();
  std::size_t count();
};

// A handler that answers every request with a fixed body.
Handler fixed_answer(unsigned status, std::string body, Headers headers = {});

struct RawResponse {
  int status = 0;
  Headers headers;  // as received, names unchanged
  std::string body;
  bool chunked = false;
  bool complete = false;  // the body ended as its framing says (not by a cut)
  const std::string* header(std::string_view name) const;  // ASCII case-insensitive
};

class RawClient {
 public:
  // rcvbuf > 0 sets a small receive buffer; before_connect runs once the
  // socket exists, just before it connects.
  explicit RawClient(unsigned short port, int rcvbuf = 0,
                     const std::function<void()>& before_connect = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one response; nullopt when the connection ended before a status line.
  // `head_only`: a response to HEAD, no body follows.
  std::optional<RawResponse> read_response(bool head_only = false);
  // Reads up to `n` bytes (fewer at end of stream); empty at end of stream.
  std::string read_some(std::size_t n = 65536);
  // True when the server closes the connection (end of stream or reset)
  // before the time-out; bytes that arrive meanwhile are dropped.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();
  int fd() const { return fd_; }

 private:
  bool fill();  // false at end of stream
  std::optional<std::string> line();
  int fd_ = -1;
  std::string buffer_;
};

// A request body sent a piece every 50 ms, to a server with short body
// time-outs (paced_body_options): 600 ms without progress, and at least
// 4,000 bytes a second after a grace of 200 ms. The cases are the same on both
// protocols.
struct PacedBody {
  const char* name;
  std::size_t piece;
  int pieces;  // at most; a body that is taken is that long
  bool taken;  // expected: taken whole and answered, else given up by the server
};
HttpServerOptions paced_body_options();
const std::vector<PacedBody>& paced_bodies();
inline constexpr std::chrono::milliseconds kPace{50};

// Sends the process's logging, filtered by `filter`, to standard output
// captured for the test (::testing::internal::GetCapturedStdout() reads it);
// false, with nothing captured, where logging is installed already.
bool capture_log(const char* filter);

// Polls until `condition` holds or the time-out passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What a body source saw; shared so that it outlives the source.
struct SourceLog {
  std::atomic<int> pulls{0};
  std::atomic<bool> destroyed{false};
};

// What a stalled handler or source went through.
struct StallLog {
  std::atomic<bool> waiting{false};  // the wait has begun
  std::atomic<bool> ended{false};    // the handler's frame, or the source, is gone
};

enum class Stall { Handler, Source };

// A handler that waits on an operation that never completes by itself (a
// timer without end), so that only cancellation ends it: in the handler itself
// (Handler), or in its answer's body source, whose first next() waits (Source).
Handler stalled(std::shared_ptr<StallLog> log, Stall where);

// Yields `count` chunks of `size` bytes (count < 0: without end), then End or
// Error. `pause` > 0 waits that long before each chunk.
std::unique_ptr<BodySource> counting_source(std::shared_ptr<SourceLog> log, int count,
                                            std::size_t size, bool end_with_error = false,
                                            std::chrono::milliseconds pause = {});

// Yields chunks of 16 KiB without end until `deadline`, then Error (as an
// upstream answer whose time-out ran out); `asked` says whether it was asked
// for that end. Its deadline() is `deadline`.
std::unique_ptr<BodySource> source_with_deadline(std::chrono::steady_clock::time_point deadline,
                                                 std::shared_ptr<std::atomic<bool>> asked);

// Yields the given chunks in order, then End (or Error with end_with_error).
std::unique_ptr<BodySource> list_source(std::vector<std::string> chunks,
                                        bool end_with_error = false,
                                        std::shared_ptr<SourceLog> log = nullptr);

}  // namespace tollmark::http::test
