/*
 * Test helpers for the HTTP server tests. TestServer runs an HttpServer on a loopback port picked
 * by the OS, and RawClient talks HTTP/1.1 to it over a blocking socket, parsing answers out of its
 * own buffer. The handler factories and body sources give tests answers they control. SourceLog
 * and StallLog are shared through shared_ptr, so the test thread can watch pulls, waits and
 * destruction while the server's threads run the handler, and wait_until polls them.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/log/log_setup.h"

namespace tollmark::http::test {

namespace asio = boost::asio;

// Port 0 lets the OS choose a free port, which is read back from local_endpoint before start. A
// failed create or bind throws, so the test fails while building its server.
TestServer::TestServer(Handler handler, HttpServerOptions options) {
  auto loop = EventLoop::create(2);
  if (!loop) throw std::runtime_error("event loop: " + loop.error().display());
  loop_ = std::move(*loop);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto server = HttpServer::bind(loop_->context(), endpoint, options, loop_->contexts());
  if (!server) throw std::runtime_error("bind: " + server.error().display());
  server_ = std::move(*server);
  port_ = server_->local_endpoint().port();
  server_->start(std::move(handler));
}

// The server is reset before the loop whose contexts it was bound on, so it never outlives them.
TestServer::~TestServer() {
  server_.reset();
  loop_.reset();
}

// Stdout is captured before logging is installed. If install_logging fails, for example when
// logging is installed already, the capture is ended again so stdout is not left redirected. On
// true the caller ends the capture with GetCapturedStdout.
bool capture_log(const char* filter) {
  if (setenv("NO_COLOR", "1", 1) != 0) return false;
  ::testing::internal::CaptureStdout();
  if (log::install_logging(log::LogSetup{.filter_text = filter})) return true;
  ::testing::internal::GetCapturedStdout();
  return false;
}

// The handler runs on the loop's threads while last and count run on the test thread, hence the
// mutex. The body echoes the request: a 5-byte POST to /a?x gives "POST /a?x /a 5", and a body
// that was too large adds " too-large" and status 413.
Handler Recorder::handler() {
  return [this](Request& r) -> asio::awaitable<std::optional<Response>> {
    {
      std::lock_guard lock(mutex);
      requests.push_back(r);
    }
    Response out;
    out.body = r.method + " " + r.target + " " + r.path + " " + std::to_string(r.body.size()) +
               (r.body_too_large ? " too-large" : "");
    out.status = r.body_too_large ? 413 : 200;
    co_return out;
  };
}

// Requires at least one recorded request; back() on an empty vector is undefined.
Request Recorder::last() {
  std::lock_guard lock(mutex);
  return requests.back();
}

std::size_t Recorder::count() {
  std::lock_guard lock(mutex);
  return requests.size();
}

// The lambda captures by copy, so every request gets the same status, body and headers.
Handler fixed_answer(unsigned status, std::string body, Headers headers) {
  return [=](Request&) -> asio::awaitable<std::optional<Response>> {
    Response r;
    r.status = status;
    r.body = body;
    r.headers = headers;
    co_return r;
  };
}

namespace {

// Each char is cast to unsigned char before tolower, because a negative char value is undefined
// there.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Matches names without regard to case; the first of duplicate headers wins, and an absent header
// gives null.
const std::string* RawResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The 10 s time-outs make a stuck recv or send fail instead of hanging the test. TCP_NODELAY sends
// small writes at once. before_connect runs after the options are set and just before connect.
RawClient::RawClient(unsigned short port, int rcvbuf, const std::function<void()>& before_connect) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (before_connect) before_connect();
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  close();
}

// Closing twice is harmless: -1 marks the socket closed, so the destructor skips it.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may write only part of the bytes, so it loops. MSG_NOSIGNAL makes a closed peer an error
// instead of SIGPIPE; any result of 0 or less throws.
void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns false on end of connection, error or the 10 s receive time-out.
bool RawClient::fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns the line without its CRLF. If the connection ends before a full line arrives, the
// partial bytes stay in buffer_ and nullopt is returned.
std::optional<std::string> RawClient::line() {
  for (;;) {
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string l = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return l;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<RawResponse> RawClient::read_response(bool head_only) {
  RawResponse r;
  auto status_line = line();
  // Interim answers (100 Continue) come before the real one.
  while (status_line && status_line->rfind("HTTP/1.1 1", 0) == 0) {
    while (auto l = line()) {
      if (l->empty()) break;
    }
    status_line = line();
  }
  // "HTTP/1.1 200" is 12 characters long, and the code is the three characters from offset 9.
  if (!status_line || status_line->size() < 12) return std::nullopt;
  r.status = std::stoi(status_line->substr(9, 3));
  for (;;) {
    auto l = line();
    // Headers cut short by the end of the connection give a response whose complete flag is still
    // false.
    if (!l) return r;
    if (l->empty()) break;
    auto colon = l->find(':');
    Header h{l->substr(0, colon), l->substr(colon + 1)};
    h.value.erase(0, h.value.find_first_not_of(' '));
    r.headers.push_back(std::move(h));
  }
  // HEAD, 204 and 304 answers carry no body, so none is read.
  if (head_only || r.status == 204 || r.status == 304) {
    r.complete = true;
    return r;
  }
  if (const auto* te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
    r.chunked = true;
    for (;;) {
      auto size_line = line();
      if (!size_line) return r;
      // Chunk sizes are hex ("1a" is 26). The loop then waits for size + 2 bytes, so the CRLF
      // after the data is in buffer_ too.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      while (buffer_.size() < size + 2) {
        if (!fill()) {
          // A chunk cut short keeps whatever part arrived, and complete stays false.
          r.body += buffer_.substr(0, std::min(size, buffer_.size()));
          buffer_.clear();
          return r;
        }
      }
      r.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) {
        r.complete = true;
        return r;
      }
    }
  }
  // complete is set only when all the declared bytes came. Bytes past the body stay in buffer_ for
  // the next response on the same connection.
  if (const auto* cl = r.header("content-length")) {
    std::size_t size = std::stoul(*cl);
    while (buffer_.size() < size) {
      if (!fill()) break;
    }
    r.complete = buffer_.size() >= size;
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, std::min(size, buffer_.size()));
    return r;
  }
  // Delimited by the end of the connection.
  while (fill()) {
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  r.complete = true;
  return r;
}

// Reads from the socket only when buffer_ is empty, and then once. Returns at most n bytes, or an
// empty string at end of connection.
std::string RawClient::read_some(std::size_t n) {
  if (buffer_.empty() && !fill()) return {};
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

// Polls in 50 ms steps and discards any data read. A recv of 0 (orderly close) or an error other
// than EAGAIN (such as a reset) counts as closed. Returns false when the time-out passes first.
bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
  return false;
}

// Bodies must arrive within 600 ms, and after a 200 ms grace at no less than 4000 bytes a second.
HttpServerOptions paced_body_options() {
  HttpServerOptions options;
  options.body_timeout = std::chrono::milliseconds(600);
  options.body_min_rate = 4000;
  options.body_rate_grace = std::chrono::milliseconds(200);
  return options;
}

// The list is static, so it is built once and the returned reference stays valid.
const std::vector<PacedBody>& paced_bodies() {
  static const std::vector<PacedBody> cases{
      // 20 bytes a second, but never a pause as long as the body time-out.
      {"trickles, a byte a pace", 1, 60, false},
      // Ahead of the rate for two seconds, silent for longer than 600 ms.
      {"stalls after a burst", 8000, 1, false},
      // 10,000 bytes a second, for three times the grace.
      {"keeps up with the rate", 500, 12, true},
  };
  return cases;
}

// Checks the condition every 5 ms. It returns false only when a check fails after the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// Each pull's index n comes from the shared pulls counter, and chunk n is filled with 'a' + n % 26
// (chunk 27 is 'b'). Once n reaches count, the source answers End or Error, and that pull is
// counted too. A negative count never ends. A positive pause sleeps before every pull.
class CountingSource final : public BodySource {
 public:
  CountingSource(std::shared_ptr<SourceLog> log, int count, std::size_t size, bool error,
                 std::chrono::milliseconds pause)
      : log_(std::move(log)), count_(count), size_(size), error_(error), pause_(pause) {}
  // The destroyed flag lets a test see when the server let go of the source.
  ~CountingSource() override { log_->destroyed = true; }

  asio::awaitable<Chunk> next() override {
    if (pause_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    int n = log_->pulls.fetch_add(1);
    if (count_ >= 0 && n >= count_) {
      co_return error_ ? Chunk{Chunk::Kind::Error, "source failed"} : Chunk{Chunk::Kind::End, {}};
    }
    co_return Chunk{Chunk::Kind::Data, std::string(size_, static_cast<char>('a' + n % 26))};
  }

 private:
  std::shared_ptr<SourceLog> log_;
  int count_;
  std::size_t size_;
  bool error_;
  std::chrono::milliseconds pause_;
};

// Yields each string once, then End or Error on every later pull; the log is optional.
class ListSource final : public BodySource {
 public:
  ListSource(std::vector<std::string> chunks, bool error, std::shared_ptr<SourceLog> log)
      : chunks_(std::move(chunks)), error_(error), log_(std::move(log)) {}
  ~ListSource() override {
    if (log_) log_->destroyed = true;
  }

  asio::awaitable<Chunk> next() override {
    if (log_) ++log_->pulls;
    if (next_ < chunks_.size()) co_return Chunk{Chunk::Kind::Data, chunks_[next_++]};
    co_return error_ ? Chunk{Chunk::Kind::Error, "source failed"} : Chunk{Chunk::Kind::End, {}};
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool error_;
  std::shared_ptr<SourceLog> log_;
};

// Gives 16 KiB chunks until the deadline, then sets asked and fails. deadline() tells the server
// the same time point.
class SourceWithDeadline final : public BodySource {
 public:
  SourceWithDeadline(std::chrono::steady_clock::time_point deadline,
                     std::shared_ptr<std::atomic<bool>> asked)
      : deadline_(deadline), asked_(std::move(asked)) {}
  asio::awaitable<Chunk> next() override {
    if (std::chrono::steady_clock::now() < deadline_) {
      co_return Chunk{Chunk::Kind::Data, std::string(16384, 'd')};
    }
    *asked_ = true;
    co_return Chunk{Chunk::Kind::Error, "timed out"};
  }
  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<std::atomic<bool>> asked_;
};

// A timer set to time_point::max never fires, so only cancellation ends the wait. as_tuple makes a
// cancelled wait return an error code instead of throwing. waiting is set just before the wait
// starts.
asio::awaitable<void> wait_forever(StallLog& log) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  log.waiting = true;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sets ended from its destructor, so it marks the destruction of whatever holds it, including
// after a cancelled wait.
struct EndMark {
  std::shared_ptr<StallLog> log;
  ~EndMark() { log->ended = true; }
};

// next never yields a chunk unless woken; ended is set when the source itself is destroyed.
class StalledSource final : public BodySource {
 public:
  explicit StalledSource(std::shared_ptr<StallLog> log) : mark_{std::move(log)} {}
  asio::awaitable<Chunk> next() override {
    co_await wait_forever(*mark_.log);
    co_return Chunk{Chunk::Kind::Data, "woken"};
  }

 private:
  EndMark mark_;
};

}  // namespace

// With Stall::Source the handler returns at once and the stream stalls. Otherwise the handler
// itself waits, and the EndMark in its frame sets ended when that frame is destroyed.
Handler stalled(std::shared_ptr<StallLog> log, Stall where) {
  return [log, where](Request&) -> asio::awaitable<std::optional<Response>> {
    Response out;
    if (where == Stall::Source) {
      out.stream = std::make_unique<StalledSource>(log);
      co_return out;
    }
    EndMark mark{log};
    co_await wait_forever(*log);
    out.body = "woken";
    co_return out;
  };
}

// Hands the caller sole ownership of a CountingSource that reports into the shared log.
std::unique_ptr<BodySource> counting_source(std::shared_ptr<SourceLog> log, int count,
                                            std::size_t size, bool end_with_error,
                                            std::chrono::milliseconds pause) {
  return std::make_unique<CountingSource>(std::move(log), count, size, end_with_error, pause);
}

std::unique_ptr<BodySource> source_with_deadline(std::chrono::steady_clock::time_point deadline,
                                                 std::shared_ptr<std::atomic<bool>> asked) {
  return std::make_unique<SourceWithDeadline>(deadline, std::move(asked));
}

std::unique_ptr<BodySource> list_source(std::vector<std::string> chunks, bool end_with_error,
                                        std::shared_ptr<SourceLog> log) {
  return std::make_unique<ListSource>(std::move(chunks), end_with_error, std::move(log));
}

}  // namespace tollmark::http::test
