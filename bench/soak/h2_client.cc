/*
 * Runs one HTTP/2 client connection per call to start_h2_connection. A Connection is owned only by
 * the shared_ptr copies held in its pending asio handlers. It connects, opens an nghttp2 client
 * session and submits every request at once, then loops: socket bytes go into
 * nghttp2_session_mem_recv, and nghttp2_session_mem_send output goes out in async writes. nghttp2
 * callbacks find each request's Stream through the stream user data and fill in its status,
 * received bytes and end state. finish() runs once and closes the socket and timer; handlers that
 * complete later see closed_ and stop, and the last one releases the Connection.
 */
#include "h2_client.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>

namespace tollmark::soak {

namespace asio = boost::asio;
using asio::ip::tcp;

// Gives a fixed text for each enumerator; "?" is reached only for a value outside them.
const char* describe(H2End end) {
  switch (end) {
    case H2End::Open:
      return "still open";
    case H2End::Complete:
      return "complete";
    case H2End::Reset:
      return "reset by the server";
    case H2End::Left:
      return "left by the client";
    case H2End::ConnectionLost:
      return "connection lost";
    case H2End::TimedOut:
      return "timed out";
  }
  return "?";
}

namespace {

// Per-request state whose address nghttp2 holds as both stream user data and body source, so it
// must not move while the session lives.
struct Stream {
  H2Request* request;
  std::size_t body_sent = 0;
  bool peer_ended = false;  // END_STREAM came from the server
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // reserve before push_back means streams_ never reallocates, keeping the Stream addresses handed
  // to nghttp2 valid.
  Connection(asio::io_context& io, std::vector<H2Request*> requests) : socket_(io), timer_(io) {
    streams_.reserve(requests.size());
    for (H2Request* request : requests) streams_.push_back({request});
  }
  // Runs only after the last handler holding a shared_ptr has finished, so no nghttp2 call can
  // follow the delete.
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start(const tcp::endpoint& server, std::chrono::seconds time_limit) {
    authority_ = server.address().to_string() + ":" + std::to_string(server.port());
    timer_.expires_after(time_limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->finish(H2End::TimedOut);
    });
    socket_.async_connect(server, [self = shared_from_this()](boost::system::error_code ec) {
      // The time limit may already have finished the connection before the connect completes.
      if (self->closed_) return;
      if (ec || !self->open_session()) return self->finish(H2End::ConnectionLost);
      // write() flushes what open_session queued: the client preface, SETTINGS and every request's
      // HEADERS.
      self->read();
      self->write();
    });
  }

 private:
  bool open_session() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    // The session keeps its own copy of the callbacks, so the set is deleted at once. `this`
    // becomes the user pointer the static callbacks cast back.
    int rv = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry no_push{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &no_push, 1);
    // Requests beyond the server's concurrent stream limit stay queued inside nghttp2 until a
    // stream frees up.
    for (Stream& stream : streams_) submit(stream);
    return true;
  }

  void submit(Stream& stream) {
    H2Request& request = *stream.request;
    const bool with_body = !request.body.empty();
    std::vector<std::pair<std::string_view, std::string_view>> fields = {
        {":method", with_body ? "POST" : "GET"},
        {":scheme", "http"},
        {":authority", authority_},
        {":path", request.path}};
    for (const auto& [name, value] : request.headers) fields.emplace_back(name, value);
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      // nghttp2 copies names and values when the request is submitted.
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The provider is passed only when there is a body, so read_body never sees an empty one.
    // &stream is the stream user data that stream_of recovers.
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        with_body ? &provider : nullptr, &stream);
    // A negative id means the request never got a stream, so it is ended here. Otherwise it would
    // keep ended_ from reaching streams_.size().
    if (id < 0) end(stream, H2End::ConnectionLost);
  }

  // The first end wins; later calls are ignored, so ended_ counts each request exactly once.
  void end(Stream& stream, H2End how) {
    if (stream.request->end != H2End::Open) return;
    stream.request->end = how;
    ++ended_;
  }

  void read() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](
                                                   boost::system::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->finish(H2End::ConnectionLost);
      // The callbacks run inside this call. If on_data_chunk_recv paused, the rest of the buffer
      // is discarded. finish() then resets the socket, and the other open streams become
      // ConnectionLost.
      ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      if (self->drop_) return self->finish(H2End::ConnectionLost);
      if (rv < 0) return self->finish(H2End::ConnectionLost);
      // Sends what receiving produced: SETTINGS acks, WINDOW_UPDATEs, RST_STREAMs.
      self->write();
      if (!self->closed_) self->read();
    });
  }

  void write() {
    // Only one write is in flight at a time, since out_ is its buffer and must not change until it
    // completes.
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return finish(H2End::ConnectionLost);
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      // Caps a batch at 64 KiB; the completion handler calls write() again for the rest.
      if (out_.size() >= 64 * 1024) break;
    }
    if (out_.empty()) {
      // Nothing to send: the connection is over once every request has
      // ended, or once nghttp2 wants nothing more of it (after a GOAWAY).
      if (ended_ == streams_.size() ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
        finish(H2End::ConnectionLost);
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->finish(H2End::ConnectionLost);
                        self->write();
                      });
  }

  // Closes the connection; the requests still open end as `how`.
  void finish(H2End how) {
    // Idempotent, so timer, read, write and connect paths may all call it.
    if (closed_) return;
    closed_ = true;
    for (Stream& stream : streams_) end(stream, how);
    boost::system::error_code ignored;
    timer_.cancel();
    // A zero linger makes close() send a TCP reset instead of a FIN.
    if (drop_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  static Stream* stream_of(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Copies at most `length` bytes from where the last call stopped. For a 40000-byte body and
  // length 16384, it returns 16384, 16384, then 7232 with EOF set.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::string& body = stream->request->body;
    std::size_t n = std::min(length, body.size() - stream->body_sent);
    std::memcpy(buffer, body.data() + stream->body_sent, n);
    stream->body_sent += n;
    if (stream->body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Reads only :status from HEADERS frames. from_chars leaves status untouched (0) if the value is
  // not a number.
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void*) {
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
      const char* text = reinterpret_cast<const char*>(value);
      std::from_chars(text, text + value_length, stream->request->status);
    }
    return 0;
  }

  // END_STREAM on the server's DATA or HEADERS is what on_stream_close uses to tell Complete from
  // Reset.
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) stream->peer_ended = true;
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                size_t length, void* user) {
    auto* self = static_cast<Connection*>(user);
    Stream* stream = stream_of(session, id);
    // Data arriving after the client left, or after the connection ended, is ignored.
    if (!stream || stream->request->end != H2End::Open) return 0;
    std::string_view piece(reinterpret_cast<const char*>(data), length);
    H2Request& request = *stream->request;
    request.received.append(piece);
    H2Next next = request.on_data ? request.on_data(piece) : H2Next::Read;
    // The stream is marked Left before the RST_STREAM goes out, so the close that follows finds it
    // not Open and keeps Left.
    if (next == H2Next::ResetStream) {
      self->end(*stream, H2End::Left);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    } else if (next == H2Next::DropConnection) {
      self->end(*stream, H2End::Left);
      self->drop_ = true;
      return NGHTTP2_ERR_PAUSE;  // nothing more is read from this connection
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t id, uint32_t error_code,
                             void* user) {
    auto* self = static_cast<Connection*>(user);
    Stream* stream = stream_of(session, id);
    if (!stream || stream->request->end != H2End::Open) return 0;
    // Any close without the server's END_STREAM counts as a server reset with nghttp2's error
    // code.
    if (stream->peer_ended) {
      self->end(*stream, H2End::Complete);
    } else {
      stream->request->reset_code = error_code;
      self->end(*stream, H2End::Reset);
    }
    return 0;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string authority_;
  std::vector<Stream> streams_;  // never resized once the session holds pointers into it
  std::size_t ended_ = 0;        // requests that have ended
  nghttp2_session* session_ = nullptr;
  // Receive buffer reused by every read; nghttp2 consumes it within mem_recv.
  std::array<uint8_t, 64 * 1024> in_{};
  std::string out_;
  bool writing_ = false;
  // Set by a DropConnection answer; it makes read() finish and finish() reset the socket.
  bool drop_ = false;
  bool closed_ = false;
};

}  // namespace

void start_h2_connection(asio::io_context& io, const tcp::endpoint& server,
                         std::vector<H2Request*> requests, std::chrono::seconds time_limit) {
  // The returned shared_ptr is dropped here; the connection lives on through its handlers'
  // captures.
  std::make_shared<Connection>(io, std::move(requests))->start(server, time_limit);
}

}  // namespace tollmark::soak
