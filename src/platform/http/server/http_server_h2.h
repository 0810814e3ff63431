#pragma once
// Internal to the HTTP server: the HTTP/2 session of one connection (see
// http_server_h2.cc). Its reading, its requests and their bodies' flow
// control are in http_server_h2.cc; its responses, their heads, bodies and
// write clock, in http_server_h2_response.cc.

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server/http_server_connection.h"
#include "platform/http/server/http_server_response.h"

// Its own namespace, so that its names (Stream) meet no other part of the
// server.
namespace tollmark::http::detail::h2 {

struct Stream {
  explicit Stream(int32_t stream_id, const boost::asio::any_io_executor& executor)
      : id(stream_id), taken(executor) {}

  const int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool receiving = true;  // the request is still arriving and its body held here
  bool dispatched = false;
  bool closed = false;
  // While receiving: when the header or the body must have made progress.
  Connection::Clock::time_point deadline;
  // Where the body's minimum rate counts from: its start, moved on by the
  // time that the server held its window back.
  Connection::Clock::time_point body_start;
  std::size_t withheld = 0;  // received bytes whose stream window is not given back yet
  Connection::Clock::time_point withheld_since;
  std::size_t counted = 0;  // of the connection's buffered bytes, those of this stream

  // The task that answers it, while it runs; cancelled when the stream or the
  // connection ends first.
  bool running = false;
  boost::asio::cancellation_signal cancel;

  // The response bytes nghttp2 has not taken yet.
  std::string pending;
  std::size_t offset = 0;
  bool end = false;       // nothing follows `pending`
  bool sent_all = false;  // nghttp2 has taken the end
  bool deferred = false;  // nghttp2 is waiting for resume_data
  Signal taken;           // `pending` was taken (or the stream closed)
  // While the answer has something for nghttp2 (below): when it began to
  // wait, or when nghttp2 last took a part of it.
  Connection::Clock::time_point sent_at;

  // Bytes of the answer, or its end, wait for nghttp2: for the client's
  // window or the connection's writes, not for the handler or the source.
  bool sending() const { return !sent_all && (end || offset < pending.size()); }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Connection> c)
      : conn_(std::move(c)), executor_(conn_->socket.get_executor()), wake_writer_(executor_) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  boost::asio::awaitable<void> run();

 private:
  bool setup();
  bool feed(const void* data, std::size_t size);
  void kick() { wake_writer_.notify(); }
  void shut_down();
  void on_deadline();
  void arm_deadline(Connection::Clock::time_point t);
  void set_deadline(Connection::Clock::time_point t);
  void check_sending(Connection::Clock::time_point now, Connection::Clock::time_point& next);
  void received(Stream& s, std::size_t length);
  void stop_receiving(Stream& s);
  void give_back_withheld();
  boost::asio::awaitable<void> write_loop();
  bool advertise_stream_limit();
  class StreamSink;
  // Until the stream's pending bytes are taken or it closes; false when
  // `until` came first.
  boost::asio::awaitable<bool> wait_taken(Stream& s, Connection::Clock::time_point until);
  bool submit_response(Stream& s, const ResponseHead& head, bool with_body,
                       const std::string* content_length);
  void reset(Stream& s, uint32_t error_code);
  void start_sending(Stream& s);
  void resume(Stream& s);
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void dispatch(Stream& s);
  void start_ready();
  void start(const std::shared_ptr<Stream>& stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*);

  std::shared_ptr<Connection> conn_;
  boost::asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // by id: oldest first
  std::vector<std::shared_ptr<Stream>> ready_;          // dispatched in this read
  std::size_t buffered_ = 0;                            // body bytes held by receiving streams
  std::size_t receiving_ = 0;                           // streams still receiving
  std::size_t withholding_ = 0;                         // streams with withheld window
  Connection::Clock::time_point deadline_ = Connection::Clock::time_point::max();
  Signal wake_writer_;
  std::string out_;
  bool advertised_ = false;  // the first SETTINGS has the stream limit
  bool dead_ = false;
};

inline H2Session* self_of(void* user_data) {
  return static_cast<H2Session*>(user_data);
}

// Nobody waits for the stream's answer any more: a task still at work (the
// handler, or a source's next chunk) is told at once, and unwinds.
inline void stop_work(Stream& s) {
  s.closed = true;
  s.taken.notify();
  if (s.running) s.cancel.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace tollmark::http::detail::h2
