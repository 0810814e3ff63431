/*
 * Runs a small HTTP/1.1 server on one io_context thread. The constructor binds, listens and spawns
 * accept_loop, and that thread runs the context until the destructor stops it. accept_loop spawns
 * one serve coroutine per connection. Each serve parses requests with Beast, asks the owner's pick
 * for a response, records the request and writes the response through respond. Scripts, recorded
 * requests and the observer sit behind the owner's mutex because tests call them from other
 * threads; the counters are atomics updated on the service thread.
 */
#include "stand_in_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <stdexcept>

namespace tollmark::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// as_tuple makes each co_await yield (error_code, result) instead of throwing, so failures become
// plain branches.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowering covers only A to Z; every other byte is compared as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_header(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

// The path of a request target: origin form without its query, or the path of
// an absolute-form target ("/" when it has none).
std::string path_of(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string(target);
    auto path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  return std::string(target.substr(0, target.find('?')));
}

// KeepOpen reads the next request on the same socket, Close shuts the socket down, and PeerClosed
// means the peer went away mid-response.
enum class Served { KeepOpen, Close, PeerClosed };

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) {
    if (iequals(h.name, name)) ++n;
  }
  return n;
}

struct StandInService::Impl {
  StandInService& owner;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};

  explicit Impl(StandInService& o) : owner(o) {}

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        // Only operation_aborted ends the loop; any other accept error is skipped and accepting
        // goes on.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      ++owner.accepted_;
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket socket) {
    // The buffer outlives each request, so bytes past one request, pipelined or read during
    // wait_watching, start the next parse.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(std::uint64_t{1} << 30);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kAwait);
      // Any read failure counts as a peer close, including a malformed request or one over the 1
      // MiB header or 1 GiB body limit.
      if (ec) {
        ++owner.peer_closes_;
        co_return;
      }
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      request.body = message.body();
      bool keep_alive = message.keep_alive();
      // Picking first takes the script before record() runs the observer, which runs on this
      // thread.
      ScriptedResponse response = owner.pick(path_of(request.target));
      owner.record(std::move(request));

      std::size_t open = ++owner.open_responses_;
      // Raises the peak only while `open` is still above it. A failed compare_exchange_weak
      // reloads `peak`: with peak 2 and open 3, it stores 3 unless another update already reached
      // 3.
      for (std::size_t peak = owner.peak_open_responses_.load();
           open > peak && !owner.peak_open_responses_.compare_exchange_weak(peak, open);) {
      }
      Served served = co_await respond(socket, buffer, response);
      --owner.open_responses_;
      // A peer leaving mid-response counts both as a peer close and as an aborted response.
      if (served == Served::PeerClosed) {
        ++owner.peer_closes_;
        ++owner.aborted_;
        co_return;
      }
      // keep_alive is false for a "connection: close" request and for HTTP/1.0 without keep-alive.
      if (served == Served::Close || !keep_alive) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // Waits until `deadline` (for ever with time_point::max()), watching for a
  // peer that closes the connection; false when it did. Bytes the peer sends
  // meanwhile stay in `buffer` for the next request.
  awaitable<bool> wait_watching(tcp::socket& socket, beast::flat_buffer& buffer,
                                Clock::time_point deadline) {
    asio::steady_timer timer(ioc);
    for (;;) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return true;
      // With time_point::max() the timer never fires, so only the socket can end the wait.
      timer.expires_at(deadline);
      auto which =
          co_await (timer.async_wait(kAwait) || socket.async_wait(tcp::socket::wait_read, kAwait));
      if (which.index() == 0) co_return true;
      // A peer that has closed makes this read fail, usually with eof. Data that arrives is
      // committed to `buffer` and kept.
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) co_return false;
      buffer.commit(n);
    }
  }

  awaitable<bool> pause(tcp::socket& socket, beast::flat_buffer& buffer,
                        std::chrono::milliseconds delay) {
    // A delay of zero or less returns at once, without watching for a close.
    if (delay.count() <= 0) co_return true;
    co_return co_await wait_watching(socket, buffer, Clock::now() + delay);
  }

  template <class Buffers>
  awaitable<bool> write(tcp::socket& socket, const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket, buffers, kAwait);
    co_return !ec;
  }

  awaitable<Served> respond(tcp::socket& socket, beast::flat_buffer& buffer,
                            const ScriptedResponse& r) {
    bool waited = co_await pause(socket, buffer, r.delay);
    if (!waited) co_return Served::PeerClosed;

    // The head is written by hand: Beast's field list would move a repeated
    // name next to its first occurrence, and the order is what tests look at.
    const bool chunked = !r.chunks.empty();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
    head += std::string(bhttp::obsolete_reason(bhttp::int_to_status(r.status)));
    head += "\r\n";
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    // The lookup ignores case; a scripted transfer-encoding or content-length header is used as
    // given and nothing is added.
    if (chunked && !has_header(r.headers, "transfer-encoding")) {
      head += "transfer-encoding: chunked\r\n";
    }
    if (!chunked && !has_header(r.headers, "content-length")) {
      // Cut announces one byte more than it sends, so the peer sees the connection end first; the
      // body "abc" announces 4.
      std::size_t announced = r.body.size() + (r.end == ResponseEnd::Cut ? 1 : 0);
      head += "content-length: " + std::to_string(announced) + "\r\n";
    }
    head += "\r\n";
    bool sent = co_await write(socket, asio::buffer(head));
    if (!sent) co_return Served::PeerClosed;

    if (chunked) {
      for (const auto& chunk : r.chunks) {
        for (std::size_t i = 0; i < chunk.repeat; ++i) {
          waited = co_await pause(socket, buffer, chunk.delay);
          if (!waited) co_return Served::PeerClosed;
          if (chunk.data.empty()) continue;  // an empty chunk would end the body
          // Counted before the write: the peer may hold the bytes before the
          // write's completion is seen here.
          owner.body_bytes_sent_ += chunk.data.size();
          sent = co_await write(socket, bhttp::make_chunk(asio::buffer(chunk.data)));
          if (!sent) co_return Served::PeerClosed;
        }
      }
    } else if (!r.body.empty()) {
      owner.body_bytes_sent_ += r.body.size();
      sent = co_await write(socket, asio::buffer(r.body));
      if (!sent) co_return Served::PeerClosed;
    }

    switch (r.end) {
      case ResponseEnd::Complete:
        if (chunked) {
          sent = co_await write(socket, bhttp::make_chunk_last());
          if (!sent) co_return Served::PeerClosed;
        }
        // Any scripted "connection" header, even "keep-alive", makes the connection close after
        // this response.
        co_return has_header(r.headers, "connection") ? Served::Close : Served::KeepOpen;
      case ResponseEnd::Cut:
        co_return Served::Close;
      case ResponseEnd::Stall:
        // The wait's result is ignored because it can only end when the peer closes or a read
        // fails.
        co_await wait_watching(socket, buffer, Clock::time_point::max());
        co_return Served::PeerClosed;
    }
    co_return Served::Close;
  }
};

StandInService::StandInService(unsigned short port) : impl_(std::make_unique<Impl>(*this)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // reuse_address lets a fixed port be bound while old connections on it are still in TIME-WAIT;
  // bind and listen failures throw out of the constructor.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Reads back the real port, which is the one chosen by the system when 0 was asked for.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // Every coroutine runs on this single thread, so none runs alongside another.
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

StandInService::~StandInService() {
  // stop() makes run() return; the join must come before impl_ is destroyed, since the thread
  // still uses it.
  impl_->ioc.stop();
  thread_.join();
  // Destroying the io_context destroys the suspended connection coroutines,
  // which closes their sockets.
  impl_.reset();
}

std::string StandInService::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void StandInService::on(std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  by_path_[std::move(path)] = std::move(response);
}

void StandInService::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void StandInService::clear() {
  std::lock_guard lock(mutex_);
  by_path_.clear();
  queue_.clear();
  // Resetting the cursor makes a newly queued list start from its first entry.
  queue_next_ = 0;
  requests_.clear();
}

void StandInService::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> StandInService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t StandInService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

ScriptedResponse StandInService::pick(std::string_view path) {
  std::lock_guard lock(mutex_);
  // std::less<> lets find take the string_view without building a string. Path responses win over
  // the queue and are never used up.
  if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
  // Queued responses are handed out once each, in order; once they run out, every later request
  // gets the 404.
  if (queue_next_ < queue_.size()) return queue_[queue_next_++];
  ScriptedResponse missing;
  missing.status = 404;
  missing.headers = {{"content-type", "text/plain"}};
  missing.body = "no scripted response";
  return missing;
}

void StandInService::record(RecordedRequest request) {
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    // The request is copied into the list. The observer is called after the lock is released, so
    // it may call requests() or on_request() without deadlock.
    requests_.push_back(request);
    observer = observer_;
  }
  if (observer) observer(request);
}

bool StandInService::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so a zero timeout still returns true if it
    // already holds; between checks the thread sleeps 5 ms.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tollmark::test
