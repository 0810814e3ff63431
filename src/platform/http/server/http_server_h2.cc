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

#include "platform/http/server/http_server_h2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>

#include "platform/log/log.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

namespace h2 {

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
    // While a request is on its way, the socket is read in large pieces, each
    // tried at once when the last filled its room (the client has sent more
    // than it took); a connection without streams keeps a small buffer.
    const bool coming = receiving_ > 0;
    if (streams_.empty() && buffer.capacity() > 16384) buffer.shrink_to_fit();
    auto read_failed =
        co_await conn_->read_more(coming ? 65536 : 0, coming && conn_->last_read_full());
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
  --receiving_;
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
  ++self->receiving_;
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
  // nghttp2 has checked that the names are in lower case, and that a length
  // is a number. The body's room is made once for a length up to a stream's
  // window: a client may announce a length that it never sends.
  constexpr std::string_view kLength = "content-length";
  if (n.size() == kLength.size() && n == kLength) {
    std::size_t length = 0;
    std::from_chars(v.data(), v.data() + v.size(), length);
    if (length <= self->conn_->options().body_limit)
      r.body.reserve(std::min<std::size_t>(length, kStreamWindow));
  }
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

}  // namespace h2

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  auto session = std::make_shared<h2::H2Session>(std::move(connection));
  co_await session->run();
}

}  // namespace tollmark::http::detail
