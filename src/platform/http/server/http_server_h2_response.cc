// The responses of an HTTP/2 session: a response's head and a whole body are
// handed to nghttp2 at once, a streamed body's bytes as the client's window
// lets them out, and an answer that the window holds back longer than the
// write time-out has its stream reset.

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstring>
#include <exception>

#include "platform/http/server/http_server_h2.h"
#include "platform/log/log.h"

namespace tollmark::http::detail::h2 {

namespace asio = boost::asio;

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

  asio::awaitable<bool> take(std::string& chunk, Connection::Clock::time_point deadline) {
    s_->pending = std::move(chunk);
    s_->offset = 0;
    session_->resume(*s_);
    return session_->wait_taken(*s_, deadline);
  }

  Taken taken(bool in_time, Connection::Clock::time_point) const {
    if (!in_time) return Taken::Late;
    return gone() ? Taken::Failed : Taken::Yes;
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

}  // namespace tollmark::http::detail::h2
