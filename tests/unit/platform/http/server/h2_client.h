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

#include "platform/http/server/http_server.h"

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
  // receive_window >= 0: the stream window offered to the server, instead of
  // the protocol's 64 KiB; the connection window is then at least 1 GiB, so
  // that only the stream windows hold the server back.
  explicit H2Client(unsigned short port, bool manual_window = false, int32_t receive_window = -1);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a request; headers are sent as given (names unchecked).
  int32_t submit(std::string method, std::string path, Headers headers = {}, std::string body = {});
  // The same with header fields after the body (trailers).
  int32_t submit_with_trailers(std::string method, std::string path, Headers headers,
                               std::string body, Headers trailers);
  // Starts a request whose body stays open: `body` is sent, and more follows
  // with send_more().
  int32_t open_upload(std::string method, std::string path, std::string body = {});
  void send_more(int32_t stream, std::string more, bool end = false);
  // Sends what is queued without reading anything.
  void flush();
  // Bytes received by the socket that nobody has read yet.
  std::size_t unread_bytes() const;
  void reset(int32_t stream, uint32_t error_code = NGHTTP2_CANCEL);
  // Gives back flow-control credit for `n` received bytes of the stream.
  void consume(int32_t stream, std::size_t n);
  // Lets the server send `n` more bytes on the stream (a WINDOW_UPDATE),
  // whatever has been received.
  void open_window(int32_t stream, int32_t n);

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
  // Body bytes of an upload sent so far, and how much more the server lets
  // the stream send now.
  std::size_t sent(int32_t id) { return uploads_[id].sent; }
  int32_t send_window(int32_t id) {
    return nghttp2_session_get_stream_remote_window_size(session_, id);
  }
  bool connection_ended() const { return ended_; }
  bool goaway_received() const { return goaway_; }
  uint32_t goaway_error() const { return goaway_error_; }
  void close_socket();
  // The client behaves as one that ignores the server's
  // SETTINGS_MAX_CONCURRENT_STREAMS: once the server's SETTINGS have arrived,
  // it opens every stream it is given at once (before, nghttp2 holds it to
  // 100). Call before the first exchange.
  void ignore_stream_limit() { ignore_stream_limit_ = true; }

 private:
  bool exchange(int timeout_ms);
  // Feeds received bytes to the session; false when it fails.
  bool receive(const uint8_t* data, std::size_t size);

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
  bool ignore_stream_limit_ = false;
  std::string first_frame_;  // the server's first frame while it is incomplete
  bool first_frame_seen_ = false;
  bool ended_ = false;
  bool goaway_ = false;
  uint32_t goaway_error_ = 0;
  std::map<int32_t, H2Result> streams_;
  std::map<int32_t, std::size_t> unconsumed_;
  struct Upload {
    std::string data;
    std::size_t sent = 0;
    bool end = true;  // END_STREAM (or the trailers) once `data` is sent
    bool deferred = false;
    std::vector<nghttp2_nv> trailers;
  };
  int32_t start(std::string method, std::string path, Headers headers, Upload upload,
                bool with_body);
  std::vector<nghttp2_nv> name_values(Headers headers);

  std::map<int32_t, Upload> uploads_;
  std::deque<std::string> names_;  // header names and values nghttp2 sends from our storage
};

}  // namespace tollmark::http::test
