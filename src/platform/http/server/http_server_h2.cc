// HTTP/2 with prior knowledge on one connection, through nghttp2's in-memory
// interface: the reader feeds received bytes in, one writer task takes the
// frames out and writes them, and every request is its own task. All of them
// run on the connection's executor, one at a time.
//
// Back-pressure: the writer asks nghttp2 for more frames only after the last
// write has finished, and nghttp2 takes a response's bytes only within the
// client's flow-control window, so a stream's next chunk is pulled from its
// source only after the previous chunk has been taken. An answer held back by
// the client's window is held only while some of it goes out within the
// write time-out (or until its source's deadline); then its stream is reset.
//
// Request bodies: window updates are ours to send. The connection window is
// given back as soon as bytes arrive; a stream's window only while the bodies
// being received on the connection hold no more than the body limit together,
// or when it is the oldest of them (so one of them can always finish). A
// stream whose header or body does not make progress in time, or whose body
// falls below the minimum rate, is reset.
//
// Ownership: the streams belong to `streams_`; nghttp2 knows them by id only
// (no stream user data, no data source pointer), so nothing it hands back can
// point to a freed stream. Once the session is shut down it is deleted and
// nothing reaches nghttp2 any more.

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <exception>
#include <map>

#include "platform/http/server/http_server_connection.h"
#include "platform/http/server/http_server_response.h"
#include "platform/log/log.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

namespace {

struct Stream {
  explicit Stream(int32_t stream_id, const asio::any_io_executor& executor)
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
  asio::cancellation_signal cancel;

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

constexpr std::size_t kWriteBatch = 65536;
// The streams a client may have open at once (open or half-closed, as the
// client counts them: one answered whole whose request the client has not
// ended yet still counts). The limit is ours, not nghttp2's: once the client
// has acknowledged a limit that nghttp2 knows, nghttp2 (1.52) takes a stream
// over it for a connection error, a GOAWAY that throws away the answers of
// every stream already at work, which may have cost an upstream request
// each. So nghttp2 is never told it. The entry is added to nghttp2's first
// SETTINGS frame on its way out (so the client's one acknowledgement still
// matches the one frame nghttp2 sent), and a stream over the limit is refused
// alone in on_begin_headers, with REFUSED_STREAM, which tells the client that
// nothing of it was done and that it may send it again. Rewriting the
// incoming frames before nghttp2 reads them was the other way out; it would
// need a parser of our own for every frame and its header compression state,
// where this needs one frame that we submitted ourselves.
constexpr uint32_t kMaxConcurrentStreams = 128;
// What a client may send on one stream before it hears back from us.
constexpr uint32_t kStreamWindow = 65536;
constexpr int32_t kConnectionWindow = 8 << 20;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Connection> c)
      : conn_(std::move(c)), executor_(conn_->socket.get_executor()), wake_writer_(executor_) {}
  ~H2Session() {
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
  void on_deadline();
  void arm_deadline(Connection::Clock::time_point t);
  void set_deadline(Connection::Clock::time_point t);
  void check_sending(Connection::Clock::time_point now, Connection::Clock::time_point& next);
  void received(Stream& s, std::size_t length);
  void stop_receiving(Stream& s);
  void give_back_withheld();
  asio::awaitable<void> write_loop();
  bool advertise_stream_limit();
  class StreamSink;
  // Until the stream's pending bytes are taken or it closes; false when
  // `until` came first.
  asio::awaitable<bool> wait_taken(Stream& s, Connection::Clock::time_point until);
  bool submit_response(Stream& s, const ResponseHead& head, bool with_body,
                       const std::string* content_length);
  void reset(Stream& s, uint32_t error_code);
  void start_sending(Stream& s);
  void resume(Stream& s);
  Stream* find(int32_t id);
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
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // by id: oldest first
  std::vector<std::shared_ptr<Stream>> ready_;          // dispatched in this read
  std::size_t buffered_ = 0;                            // body bytes held by receiving streams
  std::size_t withholding_ = 0;                         // streams with withheld window
  Connection::Clock::time_point deadline_ = Connection::Clock::time_point::max();
  Signal wake_writer_;
  std::string out_;
  bool advertised_ = false;  // the first SETTINGS has the stream limit
  bool dead_ = false;
};

H2Session* self_of(void* user_data) {
  return static_cast<H2Session*>(user_data);
}

// Nobody waits for the stream's answer any more: a task still at work (the
// handler, or a source's next chunk) is told at once, and unwinds.
void stop_work(Stream& s) {
  s.closed = true;
  s.taken.notify();
  if (s.running) s.cancel.emit(asio::cancellation_type::terminal);
}

// A response on one stream: nghttp2 takes the head and a whole body at once,
// and a streamed body's bytes as the client's window lets them out. The
// answer's task holds its stream and the session through it.
class H2Session::StreamSink {
 public:
  static constexpr bool kWrites = false;

  StreamSink(std::shared_ptr<H2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), s_(std::move(stream)) {}
  StreamSink(StreamSink&&) = default;
  StreamSink& operator=(StreamSink&&) = delete;
  ~StreamSink() {
    if (s_) s_->running = false;
  }

  bool gone() const { return session_->dead_ || s_->closed; }

  bool send(const ResponseHead& head, std::string& body) {
    std::string length = std::to_string(body.size());
    bool with_body = !head.no_body && !body.empty();
    if (with_body) {
      s_->pending = std::move(body);
      s_->end = true;
      session_->start_sending(*s_);
    }
    return session_->submit_response(*s_, head, with_body, head.framed ? &length : nullptr);
  }

  bool start(const ResponseHead& head) {
    return session_->submit_response(*s_, head, !head.no_body, nullptr);
  }

  asio::awaitable<Taken> take(std::string chunk, Connection::Clock::time_point deadline) {
    s_->pending = std::move(chunk);
    s_->offset = 0;
    session_->resume(*s_);
    const bool in_time = co_await session_->wait_taken(*s_, deadline);
    if (!in_time) co_return Taken::Late;
    co_return gone() ? Taken::Failed : Taken::Yes;
  }

  bool end() {
    s_->end = true;
    session_->resume(*s_);
    return true;
  }

  bool failed() {
    if (!gone()) session_->reset(*s_, NGHTTP2_INTERNAL_ERROR);
    return false;
  }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<Stream> s_;
};

bool H2Session::setup() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  // nghttp2 keeps closed streams for its priority tree, as many as the
  // concurrent-stream limit it knows; it knows none (above), so it would keep
  // every stream the connection ever had.
  nghttp2_option_set_no_closed_streams(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const auto& o = conn_->options();
  // SETTINGS_MAX_CONCURRENT_STREAMS is added on the way out
  // (advertise_stream_limit).
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX))},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // The stream windows bound what is held; the connection's only has to let
  // all of them through at once.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

asio::awaitable<void> H2Session::run() {
  auto self = shared_from_this();
  if (!setup()) co_return;
  std::weak_ptr<H2Session> weak = self;
  conn_->on_read_timeout = [weak] {
    if (auto s = weak.lock()) s->on_deadline();
  };
  set_deadline(Connection::Clock::now() + conn_->options().idle_timeout);
  asio::co_spawn(executor_, write_loop(), asio::detached);
  auto& buffer = conn_->buffer;
  for (;;) {
    // A read can complete after the writer has shut the session down.
    if (dead_) break;
    if (buffer.size() > 0) {
      bool ok = feed(buffer.data().data(), buffer.size());
      buffer.consume(buffer.size());
      if (!ok) break;
      kick();
    }
    if (buffer.capacity() > 16384) buffer.shrink_to_fit();
    auto read_failed = co_await conn_->read_more();
    if (read_failed) break;
  }
  // Ends here when the client has gone, the data was not HTTP/2, or the writer
  // has closed the connection after the last frame (a GOAWAY).
  shut_down();
}

bool H2Session::feed(const void* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), size);
  if (rv < 0) {
    ready_.clear();
    log::debug(kLogTarget, "HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(rv)));
    shut_down();
    return false;
  }
  start_ready();
  return true;
}

void H2Session::shut_down() {
  if (dead_) return;
  dead_ = true;
  conn_->close();
  nghttp2_session_del(session_);
  session_ = nullptr;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) stop_work(*s);
  kick();
}

void H2Session::set_deadline(Connection::Clock::time_point t) {
  deadline_ = t;
  conn_->read_deadline_at(t);
}

void H2Session::arm_deadline(Connection::Clock::time_point t) {
  if (t < deadline_) set_deadline(t);
}

// The connection's read deadline is the earliest of its receiving streams'
// (or the idle time-out without streams); progress only moves a stream's own
// deadline, so this may come early and then just looks again.
void H2Session::on_deadline() {
  deadline_ = Connection::Clock::time_point::max();
  if (dead_) return;
  if (streams_.empty()) {
    // Idle without streams: say goodbye, the writer closes once it is sent.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    return kick();
  }
  auto now = Connection::Clock::now();
  auto next = Connection::Clock::time_point::max();
  for (auto& [id, s] : streams_) {
    // A stream whose window we hold back is not the one that stalls.
    if (!s->receiving || s->withheld > 0) continue;
    if (s->deadline > now) {
      next = std::min(next, s->deadline);
      continue;
    }
    log::debug(kLogTarget, "HTTP/2 stream {}: request not received in time", id);
    stop_receiving(*s);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    kick();
  }
  give_back_withheld();
  // Giving back window restarts those streams' clocks. One still held back
  // has no clock running: its deadline may have passed while it waited, and
  // as the connection's deadline it would bring the watchdog straight back
  // here, again and again, without ever letting the connection read.
  for (auto& [id, s] : streams_) {
    if (s->receiving && s->withheld == 0) next = std::min(next, s->deadline);
  }
  check_sending(now, next);
  if (next != Connection::Clock::time_point::max()) set_deadline(next);
}

// An answer whose bytes wait on the client's window, of which nothing has
// gone out within the write time-out, is given up: its stream is reset and
// what it holds (the bytes, the source and with it an upstream transfer) is
// dropped at once. CANCEL, as for a request that stalls: the client has
// broken no rule of flow control, and the server has not failed. An answer
// that waits with the window open waits for the connection's writes, which
// have their own time-out; its clock starts again.
void H2Session::check_sending(Connection::Clock::time_point now,
                              Connection::Clock::time_point& next) {
  const auto limit = conn_->options().write_timeout;
  for (auto& [id, s] : streams_) {
    if (s->closed || !s->sending()) continue;
    if (s->sent_at + limit > now) {
      next = std::min(next, s->sent_at + limit);
      continue;
    }
    if (nghttp2_session_get_stream_remote_window_size(session_, id) > 0 &&
        nghttp2_session_get_remote_window_size(session_) > 0) {
      s->sent_at = now;
      next = std::min(next, now + limit);
      continue;
    }
    log::debug(kLogTarget, "HTTP/2 stream {}: answer not taken in time", id);
    std::string().swap(s->pending);
    s->offset = 0;
    s->end = false;  // nothing more goes out before the reset
    stop_work(*s);
    reset(*s, NGHTTP2_CANCEL);
  }
}

// Bytes of a stream's DATA arrived. The connection window is given back at
// once; the stream's while the connection holds little enough.
void H2Session::received(Stream& s, std::size_t length) {
  nghttp2_session_consume_connection(session_, length);
  if (!s.receiving) {
    nghttp2_session_consume_stream(session_, s.id, length);
    return;
  }
  buffered_ += length;
  s.counted += length;
  // Only ever later than before (more bytes, a later now): the connection's
  // deadline needs no change.
  auto now = Connection::Clock::now();
  s.deadline = body_deadline(conn_->options(), now, s.body_start, s.counted);
  bool room = buffered_ <= conn_->options().body_limit;
  if (!room && s.withheld == 0) {
    // The oldest receiving stream always gets credit, so that it can finish.
    auto oldest = std::find_if(streams_.begin(), streams_.end(),
                               [](const auto& entry) { return entry.second->receiving; });
    room = oldest != streams_.end() && oldest->second.get() == &s;
  }
  if (room && s.withheld == 0) {
    nghttp2_session_consume_stream(session_, s.id, length);
    return;
  }
  if (s.withheld == 0) {
    ++withholding_;
    s.withheld_since = now;
  }
  s.withheld += length;
}

// The stream's body leaves the connection's keeping (handed to the handler,
// dropped, or the stream ended).
void H2Session::stop_receiving(Stream& s) {
  if (!s.receiving) return;
  s.receiving = false;
  // What was counted, not what the body holds now: a body refused as too
  // large is emptied before its stream stops receiving.
  buffered_ -= s.counted;
  s.counted = 0;
  if (s.withheld > 0) {
    // Whatever still comes for this stream is not kept.
    nghttp2_session_consume_stream(session_, s.id, s.withheld);
    s.withheld = 0;
    --withholding_;
  }
  give_back_withheld();
}

void H2Session::give_back_withheld() {
  if (withholding_ == 0) return;
  bool oldest = true;
  for (auto& [id, s] : streams_) {
    if (!s->receiving) continue;
    if (s->withheld > 0 && (oldest || buffered_ <= conn_->options().body_limit)) {
      nghttp2_session_consume_stream(session_, id, s->withheld);
      s->withheld = 0;
      --withholding_;
      auto now = Connection::Clock::now();
      s->body_start += now - s->withheld_since;
      s->deadline = body_deadline(conn_->options(), now, s->body_start, s->counted);
      arm_deadline(s->deadline);
      kick();
    }
    oldest = false;
  }
}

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
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty() && !advertised_ && !advertise_stream_limit()) {
      shut_down();
      co_return;
    }
    if (!out_.empty()) {
      auto write_failed = co_await conn_->write_all(asio::buffer(out_));
      if (write_failed) {
        shut_down();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      shut_down();
      co_return;
    }
    if (out_.capacity() > 16384) std::string().swap(out_);
    co_await wake_writer_.wait();
  }
}

// The first bytes nghttp2 gives out are the SETTINGS frame that setup()
// submitted; the stream limit goes in as its first entry. False when they are
// not that frame.
bool H2Session::advertise_stream_limit() {
  advertised_ = true;
  auto byte = [this](std::size_t i) -> uint32_t { return static_cast<uint8_t>(out_[i]); };
  if (out_.size() < 9 || byte(3) != NGHTTP2_SETTINGS || byte(4) != NGHTTP2_FLAG_NONE ||
      (byte(5) | byte(6) | byte(7) | byte(8)) != 0) {
    log::debug(kLogTarget, "HTTP/2 connection failed: the first frame is not our SETTINGS");
    return false;
  }
  uint32_t length = (byte(0) << 16 | byte(1) << 8 | byte(2)) + 6;
  out_[0] = static_cast<char>(length >> 16);
  out_[1] = static_cast<char>(length >> 8);
  out_[2] = static_cast<char>(length);
  const char entry[6] = {0,
                         NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                         static_cast<char>(kMaxConcurrentStreams >> 24),
                         static_cast<char>(kMaxConcurrentStreams >> 16),
                         static_cast<char>(kMaxConcurrentStreams >> 8),
                         static_cast<char>(kMaxConcurrentStreams)};
  out_.insert(9, entry, sizeof entry);
  return true;
}

Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::dispatch(Stream& s) {
  stop_receiving(s);
  s.dispatched = true;
  // Its task begins once the whole read has been taken in (feed): a reset
  // in the same read means nobody waits for an answer, and no handler
  // starts work for one.
  ready_.push_back(streams_.at(s.id));
}

// A task's first steps run here and now, but never read from the client, so
// they add nothing to `ready_`.
void H2Session::start_ready() {
  for (const auto& stream : ready_) {
    if (!dead_ && !stream->closed) start(stream);
  }
  ready_.clear();
}

void H2Session::start(const std::shared_ptr<Stream>& stream) {
  stream->running = true;
  // Once the stream or the connection has ended, the task is cancelled: what
  // it awaits ends at once (an error or an exception), and it unwinds,
  // destroying a body source with it. The stream holds the signal the task's
  // cancellation is bound to, so the completion handler keeps it until the
  // task has finished with it: once the stream has closed, the task may hold
  // the last other reference, and the task's own last steps still read that
  // signal.
  auto answer = respond(conn_->shared->handler, stream->request,
                        StreamSink(shared_from_this(), stream), stream->header_too_large ? 431 : 0);
  asio::co_spawn(executor_, std::move(answer),
                 asio::bind_cancellation_slot(stream->cancel.slot(),
                                              [keep = stream](std::exception_ptr, bool) {}));
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(ud);
  // Every stream not yet closed in nghttp2's sense is in `streams_`, so that
  // is the count. A refused stream gets no entry, so it never reaches the
  // handler and the rest of its header block finds no stream to go to. Its
  // DATA never reaches us: the reset puts the stream in nghttp2's closing
  // state, where nghttp2 drops DATA and counts it as consumed, so that the
  // connection's window is given back.
  if (self->streams_.size() >= kMaxConcurrentStreams) {
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
  stream->deadline = Connection::Clock::now() + self->conn_->options().header_timeout;
  if (self->streams_.empty()) {
    self->set_deadline(stream->deadline);  // the idle time-out ends here
  } else {
    self->arm_deadline(stream->deadline);
  }
  self->streams_[frame->hd.stream_id] = std::move(stream);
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
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->conn_->options().header_limit) {
    s->header_too_large = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s->request;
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
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* self = self_of(ud);
  Stream* s = self->find(frame->hd.stream_id);
  if (!s || s->dispatched) return 0;
  // An oversized header is answered at once, without waiting for a body.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || s->header_too_large) {
    self->dispatch(*s);
  } else if (frame->hd.type == NGHTTP2_HEADERS && s->receiving) {
    // The body's clocks start; the grace of its rate may be shorter than the
    // header's time-out that the connection's deadline was set for.
    s->body_start = Connection::Clock::now();
    s->deadline = body_deadline(self->conn_->options(), s->body_start, s->body_start, 0);
    self->arm_deadline(s->deadline);
  }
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
  if (!s) {
    nghttp2_session_consume(self->session_, stream_id, len);
    return 0;
  }
  bool keep = s->receiving;
  Request& r = s->request;
  if (keep && r.body.size() + len > self->conn_->options().body_limit) {
    keep = false;
    r.body_too_large = true;
    r.body.clear();
    self->dispatch(*s);
  }
  if (keep) r.body.append(reinterpret_cast<const char*>(data), len);
  self->received(*s, len);
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
  auto* self = self_of(ud);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Stream> s = std::move(it->second);
  self->streams_.erase(it);
  self->stop_receiving(*s);
  stop_work(*s);
  if (self->streams_.empty()) {
    self->set_deadline(Connection::Clock::now() + self->conn_->options().idle_timeout);
  }
  return 0;
}

ssize_t H2Session::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source*, void* ud) {
  Stream* s = self_of(ud)->find(stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t remaining = s->pending.size() - s->offset;
  if (remaining == 0) {
    if (s->end) {
      s->sent_all = true;
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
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
      s->sent_all = true;
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      s->taken.notify();
    }
  } else {
    // Progress; a chunk taken whole in one go costs no look at the clock.
    s->sent_at = Connection::Clock::now();
  }
  return static_cast<ssize_t>(n);
}

void H2Session::reset(Stream& s, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
  kick();
}

// The answer has something for nghttp2 again: its write clock starts. The
// connection's deadline is only moved earlier, never re-armed later.
void H2Session::start_sending(Stream& s) {
  s.sent_at = Connection::Clock::now();
  arm_deadline(s.sent_at + conn_->options().write_timeout);
}

void H2Session::resume(Stream& s) {
  start_sending(s);
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  kick();
}

asio::awaitable<bool> H2Session::wait_taken(Stream& s, Connection::Clock::time_point until) {
  bool in_time = true;
  while (in_time && !s.closed && !dead_ && s.offset < s.pending.size()) {
    in_time = co_await s.taken.wait_until(until);
  }
  co_return in_time;
}

bool H2Session::submit_response(Stream& s, const ResponseHead& head, bool with_body,
                                const std::string* content_length) {
  std::vector<std::string> lowered;  // names that had upper-case letters
  lowered.reserve(head.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.headers.size() + 3);
  auto add = [&nva](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                             const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  std::string status_text = std::to_string(head.status);
  add(":status", status_text);
  bool has_date = false;
  for (const auto& h : head.headers) {
    if (!is_sent_header(h, has_date)) continue;
    std::string_view name = h.name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return ascii_lower(c) != c; })) {
      name = lowered.emplace_back(ascii_lowercase(name));
    }
    add(name, h.value);
  }
  if (!has_date) add("date", http_date());
  if (content_length) add("content-length", *content_length);
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;  // finds the stream by its id
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                   with_body ? &provider : nullptr);
  kick();
  return rv == 0;
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  auto session = std::make_shared<H2Session>(std::move(connection));
  co_await session->run();
}

}  // namespace tollmark::http::detail
