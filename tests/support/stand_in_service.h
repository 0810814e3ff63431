#pragma once
// A stand-in chat-completions service for tests: a small HTTP/1.1 server on a
// free loopback port, running on its own thread, that answers each request
// with a scripted response and records every request it receives.
//
// Scripts are chosen per request:
//   1. a response set with `on(path, ...)` for the request's path (the target
//      without its query; an absolute-form target, as a proxy receives it, is
//      reduced to its path) answers every request to that path;
//   2. otherwise the next response queued with `enqueue(...)` answers it, once;
//   3. otherwise the answer is 404 "no scripted response".
//
// A scripted response can send repeated headers in order, a fixed body or a
// chunked body whose chunks follow their own delays, and can end normally, be
// cut (the connection closed before the body's end) or stall (nothing more is
// sent; the connection stays open until the peer closes it or the service
// stops). While it waits, the service notices a peer that closes the connection.
//
// The same service runs as a separate process through the `stand_in_service`
// executable (see stand_in_main.cc), scripted by a JSON file (stand_in_script.h);
// a test target finds it as $<TARGET_FILE:stand_in_service> and should
// add_dependencies on it. Link `tollmark_test_support` for the library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_types.h"

namespace tollmark::test {

struct ScriptedChunk {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before each copy of this chunk
  std::size_t repeat = 1;              // sent this many times, each as its own chunk
};

enum class ResponseEnd {
  Complete,  // the body ends as HTTP says; the connection may be reused
  Cut,       // the connection is closed without the body's end: no last chunk, or for a
             // fixed body one byte fewer than its "content-length" announces
  Stall,     // nothing more is sent; the connection stays open
};

struct ScriptedResponse {
  unsigned status = 200;
  // Sent as given, in order. "content-length" or "transfer-encoding" is added
  // unless given here.
  http::Headers headers;
  std::string body;  // a fixed body, used when `chunks` is empty
  // When not empty: a chunked body. An empty chunk sends nothing (it only
  // waits its delay), so {{"", 0ms}} with Stall stalls right after the head.
  std::vector<ScriptedChunk> chunks;
  ResponseEnd end = ResponseEnd::Complete;
  std::chrono::milliseconds delay{0};  // waited before the status line
};

struct RecordedRequest {
  std::string method;
  std::string target;     // as received: origin form, or absolute form through a proxy
  http::Headers headers;  // names as received, in order
  std::string body;

  // The first value of a header, names compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header occurs.
  std::size_t header_count(std::string_view name) const;
};

class StandInService {
 public:
  // Binds 127.0.0.1 on the given port (0: a free one) and starts serving.
  explicit StandInService(unsigned short port = 0);
  ~StandInService();  // stops serving and closes every connection
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "") const;

  void on(std::string path, ScriptedResponse response);
  void enqueue(ScriptedResponse response);
  // Forgets every script and every recorded request (the counters stay).
  void clear();
  // Called on the service's thread for every request as it is recorded.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const { return accepted_.load(); }
  // Connections that the peer closed (or reset), at any time.
  std::size_t peer_closes() const { return peer_closes_.load(); }
  // Connections that the peer closed while a response was still being sent or stalled.
  std::size_t aborted_responses() const { return aborted_.load(); }
  // Bytes of response bodies handed to sockets so far, each piece counted as its
  // write starts (chunk framing not counted).
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  // Responses begun and not yet finished (being sent, stalled, or waiting their
  // delay), and the most there were at one time.
  std::size_t open_responses() const { return open_responses_.load(); }
  std::size_t peak_open_responses() const { return peak_open_responses_.load(); }

  // Polls `condition` until it holds or the time is up; gives its last value.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  friend struct Impl;

  ScriptedResponse pick(std::string_view path);
  void record(RecordedRequest request);

  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, ScriptedResponse, std::less<>> by_path_;
  std::vector<ScriptedResponse> queue_;
  std::size_t queue_next_ = 0;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;

  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> peer_closes_{0};
  std::atomic<std::size_t> aborted_{0};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  std::atomic<std::size_t> open_responses_{0};
  std::atomic<std::size_t> peak_open_responses_{0};
};

}  // namespace tollmark::test
