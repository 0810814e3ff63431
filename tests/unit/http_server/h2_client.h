#pragma once
// A blocking HTTP/2 client (prior knowledge) on nghttp2 for the tests that
// need control over frames: flow-control windows, stream resets, several
// streams on one connection, and header blocks curl would not send.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http_server.h"

namespace tollmark::http::test {

struct H2Result {
  int status = 0;
  Headers headers;
  std::string body;
  bool closed = false;
  uint32_t error_code = 0;  // of the RST_STREAM that closed it, NO_ERROR otherwise
  const std::string* header(std::string_view name) const;
};

class H2Client {
 public:
  // manual_window: received data is not acknowledged until consume() is called.
  explicit H2Client(unsigned short port, bool manual_window = false);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a request; headers are sent as given (names unchecked).
  int32_t submit(std::string method, std::string path, Headers headers = {}, std::string body = {});
  void reset(int32_t stream, uint32_t error_code = NGHTTP2_CANCEL);
  // Gives back flow-control credit for `n` received bytes of the stream.
  void consume(int32_t stream, std::size_t n);

  // Exchanges frames until `done` holds, the connection ends or the time-out
  // passes; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exchanges frames for a while without waiting for anything in particular.
  void pump_for(std::chrono::milliseconds duration);
  bool wait_closed(int32_t stream) {
    return pump_until([&] { return streams_[stream].closed; });
  }

  H2Result& stream(int32_t id) { return streams_[id]; }
  std::size_t unconsumed(int32_t id) { return unconsumed_[id]; }
  bool connection_ended() const { return ended_; }
  bool goaway_received() const { return goaway_; }
  uint32_t goaway_error() const { return goaway_error_; }
  void close_socket();

 private:
  bool exchange(int timeout_ms);

  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_data(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool manual_window_;
  bool ended_ = false;
  bool goaway_ = false;
  uint32_t goaway_error_ = 0;
  std::map<int32_t, H2Result> streams_;
  std::map<int32_t, std::size_t> unconsumed_;
  std::map<int32_t, std::pair<std::string, std::size_t>> bodies_;  // to send, and how far
  std::deque<std::string> names_;  // header names nghttp2 sends from our storage
};

}  // namespace tollmark::http::test
