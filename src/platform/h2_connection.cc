// HTTP/2 with prior knowledge on one connection, through nghttp2's in-memory
// interface: the reader feeds received bytes in, one writer task takes the
// frames out and writes them, and every request is its own task. All of them
// run on the connection's strand.
//
// Back-pressure: the writer asks nghttp2 for more frames only after the last
// write has finished, and nghttp2 takes a response's bytes only within the
// client's flow-control window, so a stream's next chunk is pulled from its
// source only after the previous chunk has been taken.

#include <nghttp2/nghttp2.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "platform/http_server_connection.h"
#include "platform/log.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

namespace {

// A wake-up that is not lost when it comes before the wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}
  // Sets the flag before cancelling. A waiter woken by the cancel sees it and leaves its loop, and
  // a notify that comes before any wait leaves the flag set, so the next wait returns at once.
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    // The timer is set to the farthest time point, so only notify's cancel ends the wait. The loop
    // checks the flag again after every wake-up.
    while (!fired_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(kNoThrow);
    }
    // Cleared so that the next wait blocks again; several notify calls before one wait count as a
    // single wake-up.
    fired_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// One request stream: its parsed request, whether it has been handed to serve_stream, and the
// response body waiting for read_body to copy into DATA frames.
struct Stream {
  Stream(int32_t id, const asio::any_io_executor& executor) : id(id), taken(executor) {}

  const int32_t id;
  Request request;
  // Grows by name length, value length and 32 for each field, and is compared with the
  // connection's header_limit.
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  // Once set, later header and data callbacks leave the stream alone.
  bool dispatched = false;
  // Set by on_stream_close or shut_down; serve_stream stops when it sees it after a suspension.
  bool closed = false;

  // The response bytes nghttp2 has not taken yet.
  std::string pending;
  // How much of `pending` read_body has already copied out.
  std::size_t offset = 0;
  bool end = false;       // nothing follows `pending`
  bool deferred = false;  // nghttp2 is waiting for resume_data
  Signal taken;           // `pending` was taken (or the stream closed)
};

// write_loop stops gathering frames once out_ reaches this size; a batch can run past it by at
// most one frame.
constexpr std::size_t kWriteBatch = 65536;

// run, write_loop and each serve_stream hold a shared_ptr from shared_from_this, so the session
// lives while any of them is suspended.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Connection> c)
      : conn_(std::move(c)), executor_(conn_->socket.get_executor()), wake_writer_(executor_) {}
  ~H2Session() {
    // session_ stays null when setup failed.
    if (session_) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  asio::awaitable<void> run();

 private:
  bool setup();
  bool feed(const void* data, std::size_t size);
  void kick() { wake_writer_.notify(); }
  void shut_down();
  void update_idle_deadline();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  asio::awaitable<void> wait_taken(Stream& s);
  bool submit_response(Stream& s, const Response& response, unsigned status, bool with_body,
                       const std::string* content_length);
  void reset(Stream& s, uint32_t error_code);
  void resume(Stream& s);
  Stream* find(int32_t id);
  void dispatch(Stream& s);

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
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  // Owns each Stream; nghttp2's stream user data is a raw pointer to the same object. serve_stream
  // holds its own shared_ptr, so erasing an entry never frees a Stream it is still using.
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Signal wake_writer_;
  // A member rather than a local, so its bytes stay put while write_all is suspended.
  std::string out_;
  // Set only by shut_down and never cleared; every task checks it after each suspension.
  bool dead_ = false;
};

// The user_data that nghttp2 passes to every callback is the `this` given to
// nghttp2_session_server_new in setup.
H2Session* self_of(void* user_data) {
  return static_cast<H2Session*>(user_data);
}

bool H2Session::setup() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // `this` becomes each callback's user_data.
  int rv = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const auto& o = conn_->options();
  // At most 128 open streams, a window of 1 MiB per stream, and header_limit clamped to the 32-bit
  // range of the setting.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX))},
  };
  // Only queues the SETTINGS frame; write_loop sends it on its first mem_send.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // Room for several streams' bodies at once on the connection.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 8 << 20);
  return true;
}

asio::awaitable<void> H2Session::run() {
  auto self = shared_from_this();
  if (!setup()) co_return;
  // A weak pointer, because the connection keeps this callback, and a strong one would tie the
  // session and the connection to each other.
  std::weak_ptr<H2Session> weak = self;
  conn_->on_read_timeout = [weak] {
    // Idle without streams: say goodbye, the writer closes once it is sent.
    if (auto s = weak.lock(); s && !s->dead_) {
      nghttp2_session_terminate_session(s->session_, NGHTTP2_NO_ERROR);
      s->kick();
    }
  };
  // No stream is open yet, so the idle deadline applies from the start.
  update_idle_deadline();
  // The writer starts before anything is read, so the server's SETTINGS go out without waiting for
  // the client.
  asio::co_spawn(executor_, write_loop(), asio::detached);
  auto& buffer = conn_->buffer;
  for (;;) {
    if (buffer.size() > 0) {
      bool ok = feed(buffer.data().data(), buffer.size());
      // The whole buffer is dropped after each feed, failed or not.
      buffer.consume(buffer.size());
      if (!ok) break;
      // The received frames may have queued frames to send (acks, window updates, RST_STREAM), and
      // the writer may be asleep.
      kick();
    }
    // Gives back the memory of a large read before the next wait.
    if (buffer.capacity() > 16384) buffer.shrink_to_fit();
    // A true result from read_more ends the loop.
    if (co_await conn_->read_more()) break;
  }
  // Ends here when the client has gone, the data was not HTTP/2, or the writer
  // has closed the connection after the last frame (a GOAWAY).
  shut_down();
}

bool H2Session::feed(const void* data, std::size_t size) {
  // A negative result is a session-level error; the connection cannot go on after it.
  ssize_t rv = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), size);
  if (rv < 0) {
    log::debug(kLogTarget, "HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(rv)));
    shut_down();
    return false;
  }
  return true;
}

// Runs only once. Wakes every stream waiting in wait_taken so that it sees `closed`, and kicks the
// writer so that it sees dead_ and leaves its loop.
void H2Session::shut_down() {
  if (dead_) return;
  dead_ = true;
  conn_->close();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->taken.notify();
  }
  streams_.clear();
  kick();
}

// The idle deadline counts only while no stream is open; with streams, reading waits without one.
void H2Session::update_idle_deadline() {
  if (streams_.empty()) {
    conn_->read_deadline_after(conn_->options().idle_timeout);
  } else {
    conn_->clear_read_deadline();
  }
}

// Drains frames up to a batch, writes them and repeats. Only when nghttp2 has nothing to send does
// it ask whether the session is finished; otherwise it sleeps until kicked. After
// on_read_timeout's GOAWAY goes out, neither want_read nor want_write holds, so shut_down closes
// the connection and run's read ends.
asio::awaitable<void> H2Session::write_loop() {
  auto self = shared_from_this();
  while (!dead_) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        shut_down();
        co_return;
      }
      if (n == 0) break;
      // `data` is valid only until the next mem_send, so it is copied at once.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      if (co_await conn_->write_all(asio::buffer(out_))) {
        shut_down();
        co_return;
      }
      // Writing may have taken long enough for more frames to queue, so the loop asks again before
      // it sleeps.
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      shut_down();
      co_return;
    }
    // Frees a large buffer before an idle wait.
    if (out_.capacity() > 16384) std::string().swap(out_);
    co_await wake_writer_.wait();
  }
}

Stream* H2Session::find(int32_t id) {
  // Null for a stream that got no Stream from on_begin_headers.
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
}

void H2Session::dispatch(Stream& s) {
  s.dispatched = true;
  // The task gets its own shared_ptr from streams_, which keeps the Stream alive after
  // on_stream_close erases it.
  asio::co_spawn(executor_, serve_stream(streams_.at(s.id)), asio::detached);
}

int H2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  // Only a request's header block opens a Stream; trailers and other header blocks are skipped.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(ud);
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self->streams_[frame->hd.stream_id] = std::move(stream);
  // The first open stream lifts the idle deadline.
  self->update_idle_deadline();
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  // Fields after the body (trailers) are dropped: they are no part of the
  // request's header.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(ud);
  Stream* s = self->find(frame->hd.stream_id);
  if (!s || s->dispatched) return 0;
  // For example, "content-type: text/plain" counts 12 + 10 + 32 = 54 bytes.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->conn_->options().header_limit) {
    s->header_too_large = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s->request;
  // Pseudo-fields other than :method and :path are dropped.
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      r.method.assign(v);
    } else if (n == ":path") {
      r.target.assign(v);
      r.path = path_of_target(v);
    }
    return 0;
  }
  // nghttp2 has checked that the names are in lower case.
  r.headers.push_back(Header{std::string(n), std::string(v)});
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  // Dispatch waits for END_STREAM. With HEADERS and then DATA that carries END_STREAM, the handler
  // runs on the DATA frame, with the whole body.
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* self = self_of(ud);
  Stream* s = self->find(frame->hd.stream_id);
  if (!s || s->dispatched) return 0;
  // An oversized header is answered at once, without waiting for a body.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || s->header_too_large) self->dispatch(*s);
  return 0;
}

int H2Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  // Answered before the request body was complete (too large, or not
  // needed): ask the client to stop sending it.
  if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Session::on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                  size_t len, void* ud) {
  auto* self = self_of(ud);
  Stream* s = self->find(stream_id);
  if (!s || s->dispatched) return 0;  // nghttp2 still counts it for flow control
  Request& r = s->request;
  // With a limit of 1000, a body of 900 and a chunk of 200, 1100 > 1000: the body is emptied,
  // flagged and answered at once, and later chunks are skipped because the stream is dispatched.
  if (r.body.size() + len > self->conn_->options().body_limit) {
    r.body_too_large = true;
    r.body.clear();
    self->dispatch(*s);
    return 0;
  }
  r.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
  auto* self = self_of(ud);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  // Wakes a serve_stream blocked in wait_taken so that it sees the stream closed.
  it->second->closed = true;
  it->second->taken.notify();
  self->streams_.erase(it);
  // Closing the last stream restarts the idle deadline.
  self->update_idle_deadline();
  return 0;
}

// nghttp2 calls this during mem_send when the window allows. With 40000 bytes pending and length
// 16384, it returns 16384, 16384 and 7232. After the last of them, `pending` is cleared and
// `taken` is notified, or EOF is flagged if `end` is set.
ssize_t H2Session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t remaining = s->pending.size() - s->offset;
  if (remaining == 0) {
    if (s->end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Nothing to give yet; resume() restarts the stream once serve_stream has put the next chunk
    // in `pending`.
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(length, remaining);
  std::memcpy(buf, s->pending.data() + s->offset, n);
  s->offset += n;
  if (s->offset == s->pending.size()) {
    s->pending.clear();
    s->offset = 0;
    if (s->end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      s->taken.notify();
    }
  }
  return static_cast<ssize_t>(n);
}

void H2Session::reset(Stream& s, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
  // The RST_STREAM frame only goes out when the writer runs.
  kick();
}

void H2Session::resume(Stream& s) {
  // nghttp2_session_resume_data is called only after read_body has deferred the stream.
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  kick();
}

asio::awaitable<void> H2Session::wait_taken(Stream& s) {
  while (!s.closed && !dead_ && s.offset < s.pending.size()) co_await s.taken.wait();
}

bool H2Session::submit_response(Stream& s, const Response& response, unsigned status,
                                bool with_body, const std::string* content_length) {
  // Reserved so that emplace_back never reallocates; a reallocation would move short strings'
  // inline buffers from under the names already added to nva.
  std::vector<std::string> lowered;  // names that had upper-case letters
  lowered.reserve(response.headers.size());
  std::vector<nghttp2_nv> nva;
  // The extra three are :status, date and content-length.
  nva.reserve(response.headers.size() + 3);
  auto add = [&nva](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                             const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  std::string status_text = std::to_string(status);
  add(":status", status_text);
  bool has_date = false;
  for (const auto& h : response.headers) {
    // Framing headers and headers that fail is_sendable_header are left out.
    if (is_framing_header(h.name) || !is_sendable_header(h)) continue;
    std::string_view name = h.name;
    // HTTP/2 field names must be lower case.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      std::string& l = lowered.emplace_back(name);
      for (char& c : l) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      name = l;
    }
    if (name == "date") has_date = true;
    add(name, h.value);
  }
  if (!has_date) add("date", http_date());
  if (content_length) add("content-length", *content_length);
  nghttp2_data_provider provider;
  // read_body reads through this pointer; streams_ keeps the Stream alive until on_stream_close.
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                   with_body ? &provider : nullptr);
  kick();
  return rv == 0;
}

asio::awaitable<void> H2Session::serve_stream(std::shared_ptr<Stream> sp) {
  auto self = shared_from_this();
  Stream& s = *sp;
  std::optional<Response> response;
  // Answered with 431 without calling the handler.
  if (s.header_too_large) {
    response.emplace().status = 431;
  } else {
    try {
      response = co_await conn_->shared->handler(s.request);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "request handler failed: {}", e.what());
      // A failed handler leaves no response, and the stream is reset with INTERNAL_ERROR.
      response.reset();
    }
  }
  // The client reset the stream, or the connection died, while the handler ran.
  if (dead_ || s.closed) co_return;
  if (!response) co_return reset(s, NGHTTP2_INTERNAL_ERROR);

  unsigned status = final_status(response->status);
  bool no_body = s.request.method == "HEAD" || status_has_no_body(status);
  if (!response->stream) {
    // For HEAD this still gives the size of the body that is not sent.
    std::string length = std::to_string(response->body.size());
    bool with_body = !no_body && !response->body.empty();
    if (with_body) {
      s.pending = std::move(response->body);
      // With `end` set, read_body flags EOF once the last byte has been copied.
      s.end = true;
    }
    // A 204 is sent without a content-length.
    if (!submit_response(s, *response, status, with_body, status == 204 ? nullptr : &length)) {
      reset(s, NGHTTP2_INTERNAL_ERROR);
    }
    co_return;
  }

  std::unique_ptr<BodySource> source = std::move(response->stream);
  // A streamed body has no content-length; read_body's EOF ends it.
  if (!submit_response(s, *response, status, !no_body, nullptr)) {
    co_return reset(s, NGHTTP2_INTERNAL_ERROR);
  }
  // The source is not read when no body may be sent.
  if (no_body) co_return;
  for (;;) {
    Chunk chunk;
    try {
      chunk = co_await source->next();
    } catch (const std::exception& e) {
      chunk = Chunk{Chunk::Kind::Error, e.what()};
    }
    if (dead_ || s.closed) co_return;
    switch (chunk.kind) {
      case Chunk::Kind::Data:
        // Skipped, because an empty `pending` would only make read_body defer again.
        if (chunk.data.empty()) continue;
        s.pending = std::move(chunk.data);
        s.offset = 0;
        resume(s);
        // The next chunk is pulled only after nghttp2 has taken this one, which keeps at most one
        // chunk buffered per stream.
        co_await wait_taken(s);
        if (dead_ || s.closed) co_return;
        continue;
      case Chunk::Kind::End:
        s.end = true;
        // Wakes a deferred read_body so that it can flag EOF.
        co_return resume(s);
      case Chunk::Kind::Error:
        log::debug(kLogTarget, "response body ended with an error: {}", chunk.data);
        co_return reset(s, NGHTTP2_INTERNAL_ERROR);
    }
  }
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  // run keeps its own shared_ptr, so the session outlives this local once run suspends.
  auto session = std::make_shared<H2Session>(std::move(connection));
  co_await session->run();
}

}  // namespace tollmark::http::detail
