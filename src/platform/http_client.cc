#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/debug_text.h"
#include "platform/http_client_plain.h"
#include "platform/http_url.h"
#include "platform/io_error.h"
#include "platform/proxy_env.h"

namespace tollmark::http {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Errors

HttpClientError::HttpClientError(Kind kind, std::string text, std::vector<std::string> causes,
                                 bool timed_out)
    : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), timed_out_(timed_out) {}

namespace {

const char* kind_name(HttpClientError::Kind kind) {
  switch (kind) {
    case HttpClientError::Kind::Builder:
      return "Builder";
    case HttpClientError::Kind::Connect:
      return "Connect";
    case HttpClientError::Kind::Timeout:
      return "Timeout";
    case HttpClientError::Kind::Request:
      return "Request";
    case HttpClientError::Kind::Redirect:
      return "Redirect";
    case HttpClientError::Kind::Body:
      return "Body";
    case HttpClientError::Kind::Decode:
      return "Decode";
  }
  return "Unknown";
}

}  // namespace

std::string HttpClientError::debug() const {
  std::string out = "HttpClientError { kind: ";
  out += kind_name(kind_);
  out += ", timeout: ";
  out += timed_out_ ? "true" : "false";
  out += ", text: ";
  append_debug_quoted(out, text_);
  out += ", causes: [";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, causes_[i]);
  }
  out += "] }";
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// URLs and the texts that show them

using detail::UrlHandle;

// The user and password of a URL, raw and decoded: texts that curl's own
// messages must never pass on.
void collect_secrets(const std::string& text, std::vector<std::string>& secrets) {
  if (text.empty()) return;
  UrlHandle url;
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      std::string secret = url.get(part, flags);
      if (!secret.empty()) secrets.push_back(std::move(secret));
    }
  }
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

HttpClientError builder_error(std::string text, std::string cause) {
  return HttpClientError(HttpClientError::Kind::Builder, std::move(text), {std::move(cause)},
                         false);
}

HttpClientError header_list_error() {
  return builder_error("error building request", "curl could not hold the request headers");
}

// Sets options on an easy handle and keeps the first one that curl refuses (a
// value too long, an option this libcurl lacks): a request must never go out
// without one of its options. The refused value is not shown; it may be a
// credential (a proxy URL with a password, say).
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <class T>
  void set(CURLoption option, T value) {
    if (refused_ != CURLE_OK) return;
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc == CURLE_OK) return;
    refused_ = rc;
    option_ = option;
  }

  std::optional<std::string> refusal() const {
    if (refused_ == CURLE_OK) return std::nullopt;
    const curl_easyoption* known = curl_easy_option_by_id(option_);
    std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                        : "option " + std::to_string(static_cast<int>(option_));
    return "curl refused " + name + ": " + curl_easy_strerror(refused_);
  }

 private:
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
  CURLoption option_{};
};

long clamp_millis(std::chrono::milliseconds value) {
  if (value.count() <= 0) return 1;
  if (value.count() > LONG_MAX) return LONG_MAX;
  return static_cast<long>(value.count());
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

// ---------------------------------------------------------------------------
// The client's state, transfers and waiters

namespace detail {

// A suspended caller waiting for one value. Holds work on the io_context so
// that it keeps running while the caller waits, and resumes the caller on the
// caller's own executor. The type-erased handler puts a cancellation slot of
// its own on the caller's; a wait that can be cancelled uses that one (slot()),
// and it is cleared on the caller's executor, where the caller's cancellations
// are emitted, before the caller resumes.
template <class T>
class Waiter {
 public:
  template <class Handler>
  Waiter(Handler&& handler, asio::io_context& io)
      : executor_(asio::get_associated_executor(handler, io.get_executor())),
        handler_(std::forward<Handler>(handler)),
        work_(io.get_executor()) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
  }

  asio::cancellation_slot slot() const { return slot_; }

  void complete(T value) && {
    asio::post(executor_,
               [handler = std::move(handler_), slot = slot_, value = std::move(value)]() mutable {
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(std::move(value));
               });
  }

 private:
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  asio::any_completion_handler<void(T)> handler_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

struct Start {
  unsigned status = 0;
  Headers headers;
};
using StartResult = Result<Start, HttpClientError>;
using ChunkResult = Result<std::optional<std::string>, HttpClientError>;

struct Transfer;

// The idle connections that one multi handle keeps for reuse. curl's own
// default is four times the transfers in progress, so a pool shrinks as a
// burst of transfers ends and the next burst connects anew: a fixed size
// keeps what a busy worker has opened, up to this many.
inline constexpr long kPooledConnections = 256;

// Easy handles a multi handle keeps for its next transfers: about what one
// worker has in flight under load; beyond that a burst's handles are freed.
inline constexpr std::size_t kSpareEasyHandles = 64;

// One curl multi handle, and so one connection pool, driven by one
// io_context: curl's sockets and timer are watched there, and every call into
// curl for its transfers runs on its strand.
struct Driver : std::enable_shared_from_this<Driver> {
  // One watched socket of curl's.
  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;                    // CURL_POLL_IN and/or CURL_POLL_OUT
    bool pending[2] = {false, false};  // a wait (or a posted action) for reading, writing
    bool removed = false;
  };

  Driver(asio::io_context& io_context, std::chrono::seconds idle_timeout)
      : io(io_context),
        strand(asio::make_strand(io_context)),
        timer(io_context),
        idle_timer(io_context),
        idle_connection_timeout(idle_timeout) {}

  ~Driver() {
    for (CURL* easy : spare_easy) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [fd, watch] : watches) {
      watch->removed = true;
      watch->descriptor.release();
    }
    timer.cancel();
    idle_timer.cancel();
  }

  bool init() {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    if (curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections) == CURLM_OK &&
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket) == CURLM_OK &&
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer) == CURLM_OK &&
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK) {
      return true;
    }
    curl_multi_cleanup(multi);
    multi = nullptr;
    return false;
  }

  // curl lets a pooled connection that has been idle too long go only when a
  // later transfer looks for one, so a worker that falls quiet would keep its
  // whole pool open for good. Once the last transfer of the multi handle ends,
  // a timer checks back after the idle time: if no transfer has run since,
  // every pooled connection has been idle that long, and the multi handle is
  // replaced by a fresh one, which closes them all. Only one check is pending
  // at a time; a busy worker never re-arms it per transfer.
  void transfer_ended() {
    if (!transfers.empty()) return;
    last_idle_start = std::chrono::steady_clock::now();
    if (!idle_check_pending) arm_idle_check(last_idle_start + idle_connection_timeout);
  }

  void arm_idle_check(std::chrono::steady_clock::time_point at) {
    idle_check_pending = true;
    idle_timer.expires_at(at);
    idle_timer.async_wait(
        asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          if (auto self = weak.lock()) self->idle_check();
        }));
  }

  void idle_check() {
    idle_check_pending = false;
    if (!transfers.empty()) return;  // the transfer that ends last arms the next check
    const auto due = last_idle_start + idle_connection_timeout;
    if (std::chrono::steady_clock::now() < due) {
      arm_idle_check(due);
      return;
    }
    close_pool();
  }

  void close_pool() {
    CURLM* old = multi;
    multi = nullptr;
    timer.cancel();
    // curl tells of each socket it closes here (on_socket) and may set its
    // timer; both only touch this driver's own state.
    curl_multi_cleanup(old);
    // Without a multi handle (init failed) the next transfer tries again.
    init();
  }

  // A new easy handle costs several allocations of its own (curl still takes
  // its receive buffer per transfer). Ended transfers leave theirs here,
  // reset to what curl_easy_init gives (every option cleared, the private
  // pointer with them), for the next ones. Taken when a request is built,
  // which may be on any thread, hence the lock.
  CURL* take_easy() {
    {
      std::lock_guard lock(spare_mutex);
      if (!spare_easy.empty()) {
        CURL* easy = spare_easy.back();
        spare_easy.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // `easy` must not be in the multi handle.
  void give_back(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(spare_mutex);
      if (spare_easy.size() < kSpareEasyHandles) {
        spare_easy.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Everything below runs on the strand.

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Driver*>(userp)->update_watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    static_cast<Driver*>(userp)->set_timer(timeout_ms);
    return 0;
  }

  void update_watch(curl_socket_t fd, int what) {
    auto it = watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches.end()) {
        it->second->removed = true;
        it->second->descriptor.release();
        watches.erase(it);
      }
      return;
    }
    if (it == watches.end()) {
      auto watch = std::make_shared<Watch>(io);
      watch->fd = fd;
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return;  // curl's own time-out ends such a transfer
      it = watches.emplace(fd, std::move(watch)).first;
    }
    it->second->wanted = what;
    arm(it->second);
  }

  // Waits for each direction curl wants. A wait on a socket that is ready
  // already completes at once (the reactor asks the kernel afresh when a wait
  // is armed), so readiness that came about before the wait is not missed
  // and needs no check of its own.
  void arm(const std::shared_ptr<Watch>& watch) {
    for (int dir = 0; dir < 2; ++dir) {
      const int flag = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(watch->wanted & flag) || watch->pending[dir]) continue;
      watch->pending[dir] = true;
      auto handler = [weak = weak_from_this(), watch, dir](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        watch->pending[dir] = false;
        if (ec == asio::error::operation_aborted || watch->removed) return;
        const int flag = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(watch->wanted & flag)) return;
        int mask = dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) mask |= CURL_CSELECT_ERR;
        self->action(watch->fd, mask);
        if (!watch->removed) self->arm(watch);
      };
      watch->descriptor.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read
                                            : asio::posix::stream_descriptor::wait_write,
                                   asio::bind_executor(strand, std::move(handler)));
    }
  }

  void set_timer(long timeout_ms) {
    timer.cancel();
    if (timeout_ms < 0) return;
    if (timeout_ms == 0) {
      // curl asks for "at once" on every transfer it adds and often after an
      // action. A posted call does that without setting the reactor's timer
      // and waking up for it: two system calls fewer per request. A cancelled
      // or replaced wish still runs the action, which is harmless: curl acts
      // on what is due and no more.
      asio::post(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait(
        asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
        }));
  }

  void action(curl_socket_t fd, int mask) {
    auto keep = shared_from_this();  // a finished transfer may drop the last other reference
    int running = 0;
    CURLMcode rc = curl_multi_socket_action(multi, fd, mask, &running);
    // A socket that curl has let go of already is no fault of any transfer.
    if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET) fail_all(rc);
    drain_messages();
  }

  void drain_messages();
  // Ends every transfer of the multi handle: after such a failure curl drives
  // none of them any more, and their callers would wait for ever.
  void fail_all(CURLMcode rc);

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  asio::steady_timer idle_timer;
  const std::chrono::seconds idle_connection_timeout;
  std::chrono::steady_clock::time_point last_idle_start;
  bool idle_check_pending = false;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::set<std::shared_ptr<Transfer>> transfers;  // those added to `multi`
  std::mutex spare_mutex;
  std::vector<CURL*> spare_easy;  // at most kSpareEasyHandles
  // curl's open connections by their addresses (peer address and port, local
  // port), as its pre-request callback names them, so that a pooled one can
  // be looked at before a request goes out on it.
  std::unordered_map<std::string, curl_socket_t> sockets;

  static int on_socket_close(void* userp, curl_socket_t fd) {
    auto& known = static_cast<Driver*>(userp)->sockets;
    std::erase_if(known, [fd](const auto& entry) { return entry.second == fd; });
    return ::close(fd);
  }
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(std::shared_ptr<Driver> d) : driver(std::move(d)) { error_buffer[0] = '\0'; }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // Only a transfer that never reached the multi handle still has its easy
    // handle here; the others gave theirs back on the strand.
    if (easy != nullptr) driver->give_back(easy);
    curl_slist_free_all(header_list);
  }

  // curl_slist_append gives null, keeping the list, when it cannot copy the line.
  bool add_header_line(const char* line) {
    curl_slist* longer = curl_slist_append(header_list, line);
    if (longer == nullptr) return false;
    header_list = longer;
    return true;
  }

  std::shared_ptr<Driver> driver;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::size_t body_sent = 0;  // how much of `body` curl has taken
  // The connection that curl picked held bytes nobody asked for: the
  // transfer starts once more, on a new connection.
  bool restart = false;
  bool fresh_connection = false;
  std::vector<curl_socket_t> opened;  // sockets curl opened for it, until it is connected
  std::string shown_url;
  std::string scheme;
  std::vector<std::string> secrets;
  char error_buffer[CURL_ERROR_SIZE];
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point deadline;  // when the total time-out runs out

  // The answer as it arrives (strand only).
  unsigned status = 0;
  Headers headers;
  bool location_seen = false;
  bool headers_ready = false;
  std::string buffered;
  bool paused = false;
  bool finished = false;
  std::optional<HttpClientError> failure;
  std::optional<Waiter<StartResult>> start_waiter;
  std::optional<Waiter<ChunkResult>> chunk_waiter;

  void start(Waiter<StartResult> waiter) {
    start_waiter.emplace(std::move(waiter));
    auto self = shared_from_this();
    if (driver->multi == nullptr && !driver->init()) {
      end_with(error_now("the transfer could not be started: curl could not set up its pool"));
      return;
    }
    driver->transfers.insert(self);
    if (CURLMcode rc = curl_multi_add_handle(driver->multi, easy); rc != CURLM_OK) {
      driver->transfers.erase(self);
      end_with(
          error_now(std::string("the transfer could not be started: ") + curl_multi_strerror(rc)));
    }
  }

  // The error for a transfer that ends here, not in curl: a send failure until
  // the answer's headers are in, a body failure after.
  HttpClientError error_now(std::string cause) const {
    return headers_ready ? body_error(shown_url, std::move(cause))
                         : send_error(shown_url, std::move(cause));
  }

  // Ends the transfer with a failure of its own: whoever waits gets it, and
  // every later read gives it again.
  void end_with(HttpClientError error) {
    if (finished) return;
    finished = true;
    failure = std::move(error);
    deliver_failure();
    detach();
  }

  void deliver_failure() {
    if (!headers_ready) {
      deliver_start();
    } else if (chunk_waiter) {
      auto waiter = std::move(*chunk_waiter);
      chunk_waiter.reset();
      std::move(waiter).complete(err(*failure));
    }
  }

  void deliver_start() {
    if (!start_waiter) return;
    auto waiter = std::move(*start_waiter);
    start_waiter.reset();
    if (headers_ready) {
      std::move(waiter).complete(Start{status, std::move(headers)});
    } else {
      std::move(waiter).complete(err(*failure));
    }
  }

  void headers_complete() {
    if (headers_ready) return;
    headers_ready = true;
    deliver_start();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    if (!t->headers_ready) t->header_line(std::string_view(data, n));
    return n;
  }

  void header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer starts: an interim one, a redirect, or the final one.
      headers.clear();
      location_seen = false;
      status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') break;
          status = status * 10 + static_cast<unsigned>(c - '0');
        }
      }
      return;
    }
    if (line.empty()) {
      // The end of one answer's headers. Interim answers and redirects that
      // curl follows are not the answer the caller waits for.
      bool interim = status < 200;
      bool followed = status >= 300 && status < 400 && location_seen;
      if (!interim && !followed) headers_complete();
      return;
    }
    add_field_line(headers, line);
    if (!headers.empty() && headers.back().name == "location") location_seen = true;
  }

  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = std::min(size * count, t->body.size() - t->body_sent);
    std::memcpy(data, t->body.data() + t->body_sent, n);
    t->body_sent += n;
    return n;
  }

  // curl sends the body again to follow a redirect, and also when a pooled
  // connection ends before any answer came: then the server may have taken
  // the request and acted on it, so only a transfer that has seen an answer
  // (the redirect's) may go back.
  static int on_seek(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->status == 0 || origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > t->body.size()) {
      return CURL_SEEKFUNC_FAIL;
    }
    t->body_sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Runs once the connection is ready, before the request goes out. curl
  // takes a pooled connection on which bytes came while it was idle (a stray
  // answer, a "408" before the server closed it) as a live one, and would
  // read them as this request's answer.
  static int on_prereq(void* userp, char* primary_ip, char*, int primary_port, int local_port) {
    auto* t = static_cast<Transfer*>(userp);
    std::string key = std::string(primary_ip) + " " + std::to_string(primary_port) + " " +
                      std::to_string(local_port);
    if (!t->opened.empty()) {
      // A connection of its own (the one of the sockets it opened that has
      // these ports): what it carries is this request's.
      for (curl_socket_t fd : t->opened) {
        if (port_of(fd, ::getsockname) == local_port &&
            port_of(fd, ::getpeername) == primary_port) {
          t->driver->sockets[std::move(key)] = fd;
          break;
        }
      }
      t->opened.clear();
      return CURL_PREREQFUNC_OK;
    }
    if (t->fresh_connection) return CURL_PREREQFUNC_OK;
    auto it = t->driver->sockets.find(key);
    if (it == t->driver->sockets.end() || socket_is_quiet(it->second)) return CURL_PREREQFUNC_OK;
    t->restart = true;
    return CURL_PREREQFUNC_ABORT;
  }

  static int on_socket_open(void* userp, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(userp)->opened.push_back(fd);
    return CURL_SOCKOPT_OK;
  }

  // The local or the peer's port of a socket; -1 when it has none.
  template <class Name>
  static int port_of(curl_socket_t fd, Name name) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
  }

  // Starts an aborted transfer again on a connection of its own; false when
  // it cannot be (it followed a redirect already: its first request was
  // answered and must not go again).
  bool start_afresh() {
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0 || headers_ready) return false;
    restart = false;
    fresh_connection = true;
    status = 0;
    headers.clear();
    location_seen = false;
    body_sent = 0;
    error_buffer[0] = '\0';
    curl_multi_remove_handle(driver->multi, easy);
    return curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_multi_add_handle(driver->multi, easy) == CURLM_OK;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * count;
    t->headers_complete();
    if (t->chunk_waiter) {
      auto waiter = std::move(*t->chunk_waiter);
      t->chunk_waiter.reset();
      std::move(waiter).complete(std::optional<std::string>(std::string(data, n)));
      return n;
    }
    if (t->buffered.size() >= kMaxBufferedBody) {
      // curl keeps this piece and hands it over again once resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffered.append(data, n);
    return n;
  }

  void next_chunk(Waiter<ChunkResult> waiter) {
    // Past the time-out nothing more is handed over, also when curl has not
    // noticed yet.
    if (!finished && std::chrono::steady_clock::now() >= deadline) {
      buffered.clear();
      curl_off_t received = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
      const auto spent = std::chrono::steady_clock::now() - started;
      end_with(HttpClientError(
          HttpClientError::Kind::Body, "error reading response body from " + shown_url,
          {"Operation timed out after " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()) +
           " milliseconds with " + std::to_string(received) + " bytes received"},
          true));
    }
    if (!buffered.empty()) {
      std::string out;
      out.swap(buffered);
      std::move(waiter).complete(std::optional<std::string>(std::move(out)));
      resume();
      return;
    }
    if (finished) {
      if (failure) {
        std::move(waiter).complete(err(*failure));
      } else {
        std::move(waiter).complete(std::optional<std::string>());
      }
      return;
    }
    chunk_waiter.emplace(std::move(waiter));
    resume();
  }

  void resume() {
    if (!paused || easy == nullptr) return;
    paused = false;
    // May hand over the kept piece at once, through on_write.
    auto keep = driver->shared_from_this();
    if (CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) {
      end_with(
          error_now(std::string("the transfer could not be resumed: ") + curl_easy_strerror(rc)));
      return;
    }
    driver->drain_messages();
  }

  // Removes the transfer from the multi handle. Removing it before its end
  // closes its connection.
  void detach() {
    if (easy == nullptr) return;
    curl_multi_remove_handle(driver->multi, easy);
    driver->give_back(easy);
    easy = nullptr;
    driver->transfers.erase(shared_from_this());
    driver->transfer_ended();
  }

  // The caller stopped waiting (its coroutine was cancelled): the transfer
  // ends and its connection is closed, whatever it waited for.
  void cancel_wait() { end_with(error_now(kCancelled)); }

  void cancel() { end_with(body_error(shown_url, "the transfer was cancelled")); }

  void done(CURLcode code) {
    if (code == CURLE_ABORTED_BY_CALLBACK && restart) {
      if (start_afresh()) return;
      failure = error_now("the pooled connection held bytes that no request asked for");
      finished = true;
      deliver_failure();
      detach();
      return;
    }
    if (code == CURLE_OK) {
      finished = true;
      headers_complete();
      if (chunk_waiter) {
        auto waiter = std::move(*chunk_waiter);
        chunk_waiter.reset();
        std::move(waiter).complete(std::optional<std::string>());
      }
    } else {
      failure = classify(code);
      finished = true;
      deliver_failure();
    }
    detach();
  }

  HttpClientError classify(CURLcode code) const {
    using Kind = HttpClientError::Kind;
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    std::vector<std::string> causes;
    std::string detail = scrub(error_buffer, secrets);
    // curl wanted to send the request again on a new connection (on_seek).
    if (code == CURLE_SEND_FAIL_REWIND && status == 0) {
      detail = "the connection ended without an answer after the request went out";
    }
    causes.push_back(detail.empty() ? curl_easy_strerror(code) : detail);
    long os_error = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
      causes.push_back(IoError::from_os(static_cast<int>(os_error)).display());
    }

    if (headers_ready) {
      Kind kind = code == CURLE_BAD_CONTENT_ENCODING ? Kind::Decode : Kind::Body;
      const char* what = kind == Kind::Decode ? "error decoding response body from "
                                              : "error reading response body from ";
      return HttpClientError(kind, what + shown_url, std::move(causes), timed_out);
    }

    curl_off_t ready_to_send = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready_to_send);
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);

    Kind kind = Kind::Request;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_PROXY:
        kind = Kind::Connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = ready_to_send == 0 ? Kind::Connect : Kind::Timeout;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        kind = Kind::Redirect;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        kind = redirects > 0 ? Kind::Redirect : Kind::Builder;
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        kind = Kind::Decode;
        break;
      default:
        // Failing before the connection was ready to carry the request (a
        // proxy that refuses the tunnel, say) leaves no connection either.
        if (ready_to_send == 0) kind = Kind::Connect;
        break;
    }
    const char* what =
        kind == Kind::Redirect ? "error following redirect for " : "error sending request to ";
    return HttpClientError(kind, what + shown_url, std::move(causes), timed_out);
  }
};

}  // namespace detail

// What the copies of a client share: one configuration, and a driver (a
// multi handle with its pool) for each io_context that the client serves.
struct HttpClient::Core {
  explicit Core(ClientSettings s) : settings(s), proxies(ProxyEnvironment::from_environment()) {
    collect_secrets(proxies.for_scheme("http"), http_proxy_secrets);
    collect_secrets(proxies.for_scheme("https"), https_proxy_secrets);
  }

  const std::vector<std::string>& proxy_secrets(std::string_view scheme) const {
    return scheme == "https" ? https_proxy_secrets : http_proxy_secrets;
  }

  // The index of the context that `executor` runs on among those served; the
  // first for any other, so that a caller off the workers is still served.
  std::size_t context_index(const asio::any_io_executor& executor) const {
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      if (static_cast<const asio::execution_context*>(&drivers[i]->io) == context) return i;
    }
    return 0;
  }

  ClientSettings settings;
  ProxyEnvironment proxies;
  // The credentials in the proxies' URLs, read once: the proxies never change.
  std::vector<std::string> http_proxy_secrets, https_proxy_secrets;
  std::vector<std::shared_ptr<detail::Driver>> drivers;
  std::vector<std::shared_ptr<detail::PlainPool>> plain_pools;  // one per driver, in order
};

void detail::Driver::fail_all(CURLMcode rc) {
  auto all = transfers;  // each one leaves the set as it ends
  for (const auto& transfer : all) {
    transfer->end_with(
        transfer->error_now(std::string("the transfer failed: ") + curl_multi_strerror(rc)));
  }
}

void detail::Driver::drain_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    detail::Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) continue;
    auto transfer = raw->shared_from_this();
    transfer->done(code);
  }
}

namespace {

using detail::body_error;
using detail::ChunkResult;
using detail::Driver;
using detail::kCancelled;
using detail::StartResult;
using detail::Transfer;
using detail::Waiter;

// Runs `work` on the client's strand with a Waiter that resumes the calling
// coroutine with a T. A terminal cancellation of the caller's wait (asio's
// per-operation cancellation, through the coroutine's cancellation slot) ends
// the transfer on the strand, which completes the wait at once with an error.
// A caller whose cancellation came before (one that does not throw on it)
// gets the same.
//
// g++ 12 destroys the captures of a lambda written inside a co_await
// expression twice, so the lambdas here and in the callers are named locals.
template <class T, class Work>
asio::awaitable<T> on_strand(std::shared_ptr<Transfer> transfer, Work work) {
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_already = state.cancelled() != asio::cancellation_type::none;
  auto initiation = [transfer, cancelled_already, work = std::move(work)](auto handler) mutable {
    // Once the work is posted, the caller may resume on another thread and
    // destroy this lambda with its frame: everything else is set up before,
    // and only locals are used after.
    auto strand = transfer->driver->strand;
    Waiter<T> waiter(std::move(handler), transfer->driver->io);
    if (cancelled_already) {
      // Nothing of the work is done, not even a piece of body at hand.
      auto refuse = [transfer, waiter = std::move(waiter)]() mutable {
        transfer->cancel_wait();
        std::move(waiter).complete(
            err(transfer->failure ? *transfer->failure : transfer->error_now(kCancelled)));
      };
      asio::post(strand, std::move(refuse));
      return;
    }
    if (auto slot = waiter.slot(); slot.is_connected()) {
      auto end = [transfer] { transfer->cancel_wait(); };
      slot.assign([strand, end](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
          asio::post(strand, end);
        }
      });
    }
    auto run = [work = std::move(work), waiter = std::move(waiter)]() mutable {
      work(std::move(waiter));
    };
    // On the driver's own thread with its strand free (the usual case: a
    // worker's connections and its driver share the worker's thread), the work
    // runs here and now, not a turn of the event loop later; the caller still
    // resumes through a posted completion, never inside this call.
    asio::dispatch(strand, std::move(run));
  };
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiation, asio::use_awaitable);
  co_return co_await std::move(operation);
}

// What a transfer takes from its URL's text, and from nothing else.
struct ParsedUrl {
  std::string text;
  std::string scheme;  // in lower case: "http" or "https"
  std::string shown_url;
  std::vector<std::string> secrets;
  // Set for an http:// URL without credentials: the plain client can send it
  // unless a proxy is set for http.
  std::optional<detail::PlainTarget> plain;
};

// Where the plain client sends a request to `url`; nullopt when curl must.
std::optional<detail::PlainTarget> plain_target(const UrlHandle& url, const std::string& scheme) {
  if (scheme != "http") return std::nullopt;
  if (!url.get(CURLUPART_USER).empty() || !url.get(CURLUPART_PASSWORD).empty() ||
      !url.get(CURLUPART_ZONEID).empty()) {
    return std::nullopt;
  }
  detail::PlainTarget t;
  std::string host = url.get(CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  t.authority = host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  t.host = host;
  t.port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.port.empty()) return std::nullopt;
  if (t.port != "80") t.authority += ":" + t.port;
  t.target = url.get(CURLUPART_PATH);
  if (t.target.empty()) t.target = "/";
  std::string query = url.get(CURLUPART_QUERY);
  if (!query.empty()) t.target += "?" + query;
  t.pool_key = t.host + " " + t.port;
  return t;
}

Result<ParsedUrl, HttpClientError> parse_request_url(const std::string& text) {
  UrlHandle url;
  if (auto rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return err(builder_error("invalid request URL", curl_url_strerror(rc)));
  }
  ParsedUrl parsed;
  parsed.scheme = url.get(CURLUPART_SCHEME);
  for (char& c : parsed.scheme) c = ascii_lower(c);
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return err(builder_error("invalid request URL",
                             "the scheme " + debug_quote(parsed.scheme) + " is not http or https"));
  }
  parsed.text = text;
  parsed.shown_url = display_url(url);
  parsed.plain = plain_target(url, parsed.scheme);
  collect_secrets(text, parsed.secrets);
  return parsed;
}

// The parsed form of the request's URL. A worker sends nearly every request
// to the same URL, and parsing it three times over with curl cost more than
// the rest of the set-up: each thread keeps what it read from the last URL
// that parsed.
Result<const ParsedUrl*, HttpClientError> request_url(const ClientRequest& request) {
  thread_local std::optional<ParsedUrl> last_url;
  if (!last_url || last_url->text != request.url) {
    auto parsed = parse_request_url(request.url);
    if (!parsed) return err(std::move(parsed).error());
    last_url = std::move(*parsed);
  }
  if (!is_token(request.method)) {
    return err(builder_error("invalid request method", "the method is not a token"));
  }
  return &*last_url;
}

std::optional<HttpClientError> check_header(const Header& h) {
  if (!is_token(h.name)) {
    return builder_error("invalid request header",
                         "the header name " + debug_quote(h.name) + " is not a token");
  }
  if (!is_framable_header_value(h.value)) {
    // The value itself may be a credential: only its name is shown.
    return builder_error(
        "invalid request header",
        "the value of the header " + debug_quote(h.name) + " holds a line break or a zero byte");
  }
  return std::nullopt;
}

// A request sends a body (and its length) when it is a POST or has one.
bool sends_body(const ClientRequest& request) {
  return request.method == "POST" || !request.body.empty();
}

// The request line and header block that the plain client sends: what curl
// would send for the same request.
Result<std::string, HttpClientError> plain_head(const detail::PlainTarget& target,
                                                const ClientRequest& request) {
  std::string head;
  head.reserve(128 + request.headers.size() * 48);
  head += request.method;
  head += ' ';
  head += target.target;
  head += " HTTP/1.1\r\nHost: ";
  head += target.authority;
  head += "\r\n";
  bool has_accept = false;
  for (const auto& h : request.headers) {
    if (auto bad = check_header(h)) return err(std::move(*bad));
    has_accept |= iequals(h.name, "accept");
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  if (!has_accept) head += "accept: */*\r\n";
  if (sends_body(request)) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Whether the plain client may send `request`: an http:// URL with no proxy
// for it, a method whose redirects it knows how to follow, and settings that
// curl would take (curl's refusal of the others is the error they get).
bool plain_allowed(const HttpClient::Core& core, const ParsedUrl& url,
                   const ClientRequest& request) {
  const ClientSettings& s = core.settings;
  return !s.curl_only && url.plain && core.proxies.for_scheme("http").empty() &&
         (request.method == "POST" || request.method == "GET" || request.method == "HEAD") &&
         s.max_redirects >= 0 && s.idle_connection_timeout.count() >= 0 &&
         s.tcp_keepalive.count() > 0;
}

// The request that follows a redirect, as curl would send it: the location
// resolved against the URL, a POST turned into a GET without its body on 301,
// 302 and 303, and the credentials left behind when the host, port or scheme
// change. Gives the error text's cause when the location cannot be followed.
std::optional<std::string> follow_redirect(ClientRequest& request, unsigned status,
                                           const std::string& location) {
  UrlHandle from;
  UrlHandle to;
  if (curl_url_set(from.h, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.h, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return std::string("the URL does not parse");
  }
  if (auto rc =
          curl_url_set(to.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return std::string("the redirect's location does not parse: ") + curl_url_strerror(rc);
  }
  std::string scheme = ascii_lowercase(to.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return "Protocol " + debug_quote(scheme) + " not supported or disabled in libcurl";
  }
  const bool same_place =
      ascii_lowercase(from.get(CURLUPART_SCHEME)) == scheme &&
      iequals(from.get(CURLUPART_HOST), to.get(CURLUPART_HOST)) &&
      from.get(CURLUPART_PORT, CURLU_DEFAULT_PORT) == to.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!same_place) {
    std::erase_if(request.headers, [](const Header& h) {
      return iequals(h.name, "authorization") || iequals(h.name, "cookie");
    });
  }
  if ((status == 301 || status == 302 || status == 303) && request.method == "POST") {
    request.method = "GET";
    request.body.clear();
  }
  request.url = to.get(CURLUPART_URL);
  return std::nullopt;
}

// What is left of a request that the plain client began: the redirects
// still allowed, and the URL that errors show (the one first asked for).
struct Continued {
  long max_redirects;
  std::string shown_url;
};

Result<std::shared_ptr<Transfer>, HttpClientError> prepare(
    const HttpClient::Core& core, std::shared_ptr<Driver> driver, const ParsedUrl& url,
    ClientRequest& request, const std::optional<Continued>& continued = std::nullopt) {
  auto transfer = std::make_shared<Transfer>(std::move(driver));
  transfer->scheme = url.scheme;
  transfer->shown_url = continued ? continued->shown_url : url.shown_url;
  const std::string& proxy = core.proxies.for_scheme(url.scheme);
  transfer->secrets = url.secrets;
  const std::vector<std::string>& proxy_secrets = core.proxy_secrets(url.scheme);
  transfer->secrets.insert(transfer->secrets.end(), proxy_secrets.begin(), proxy_secrets.end());

  bool has_accept = false, has_content_type = false, has_expect = false;
  for (const auto& h : request.headers) {
    if (auto bad = check_header(h)) return err(std::move(*bad));
    has_accept |= iequals(h.name, "accept");
    has_content_type |= iequals(h.name, "content-type");
    has_expect |= iequals(h.name, "expect");
    // curl drops a header written "name:" and sends "name;" as an empty one.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!transfer->add_header_line(line.c_str())) return err(header_list_error());
  }
  // What curl would add by itself otherwise: a form content type for a body,
  // and "expect" for a large body.
  for (auto [given, line] :
       {std::pair{has_accept, "accept: */*"}, std::pair{has_content_type, "content-type:"},
        std::pair{has_expect, "expect:"}}) {
    if (!given && !transfer->add_header_line(line)) return err(header_list_error());
  }

  CURL* easy = transfer->driver->take_easy();
  if (easy == nullptr) {
    return err(builder_error("error building request", "curl could not create a transfer"));
  }
  transfer->easy = easy;
  const bool with_body = sends_body(request);
  transfer->body = std::move(request.body);
  const ClientSettings& s = core.settings;
  const auto now = std::chrono::steady_clock::now();
  transfer->started = now;
  transfer->deadline = detail::deadline_after(now, s.total_timeout);
  EasyOptions options(easy);

  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PRIVATE, transfer.get());
  options.set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  options.set(CURLOPT_HTTPHEADER, transfer->header_list);
  options.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  options.set(CURLOPT_HEADERDATA, transfer.get());
  options.set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  options.set(CURLOPT_WRITEDATA, transfer.get());
  options.set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  options.set(CURLOPT_PREREQDATA, transfer.get());
  options.set(CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket_open);
  options.set(CURLOPT_SOCKOPTDATA, transfer.get());
  options.set(CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_socket_close);
  options.set(CURLOPT_CLOSESOCKETDATA, transfer->driver.get());
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  options.set(CURLOPT_TIMEOUT_MS, clamp_millis(s.total_timeout));
  options.set(CURLOPT_CONNECTTIMEOUT_MS, clamp_millis(s.connect_timeout));
  options.set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count()));
  options.set(CURLOPT_TCP_KEEPALIVE, 1L);
  options.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, continued ? continued->max_redirects : s.max_redirects);
  // Setting both always keeps curl from reading the proxy variables itself.
  options.set(CURLOPT_PROXY, proxy.c_str());
  options.set(CURLOPT_NOPROXY, core.proxies.no_proxy.c_str());
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
  options.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  const std::string& method = request.method;
  if (with_body) {
    options.set(CURLOPT_POST, 1L);
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    options.set(CURLOPT_READFUNCTION, &Transfer::on_read);
    options.set(CURLOPT_READDATA, transfer.get());
    options.set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    options.set(CURLOPT_SEEKDATA, transfer.get());
    if (method != "POST") options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else {
    options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (auto refused = options.refusal()) {
    return err(builder_error("error building request", std::move(*refused)));
  }
  return transfer;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpClient and ClientResponse

Result<HttpClient, std::string> HttpClient::create(asio::io_context& io, ClientSettings settings) {
  return create(std::vector<asio::io_context*>{&io}, settings);
}

Result<HttpClient, std::string> HttpClient::create(const std::vector<asio::io_context*>& contexts,
                                                   ClientSettings settings) {
  global_init();
  if (contexts.empty()) return err(std::string("the HTTP client has no event loop to run on"));
  auto core = std::make_shared<Core>(settings);
  for (asio::io_context* io : contexts) {
    auto driver = std::make_shared<Driver>(*io, settings.idle_connection_timeout);
    if (!driver->init()) return err(std::string("the HTTP client could not be set up"));
    core->drivers.push_back(std::move(driver));
    core->plain_pools.push_back(detail::make_plain_pool(*io, settings));
  }
  return HttpClient(std::move(core));
}

const ClientSettings& HttpClient::settings() const {
  return core_->settings;
}

asio::awaitable<Result<ClientResponse, HttpClientError>> HttpClient::send(
    ClientRequest request) const {
  using Out = Result<ClientResponse, HttpClientError>;
  auto core = core_;
  if (core->settings.total_timeout.count() <= 0) {
    co_return Out(err(HttpClientError(HttpClientError::Kind::Timeout,
                                      "error sending request to " + display_url(request.url),
                                      {"operation timed out"}, true)));
  }
  auto executor = co_await asio::this_coro::executor;
  const std::size_t worker = core->context_index(executor);
  auto url = request_url(request);
  if (!url) co_return Out(err(std::move(url).error()));
  std::optional<Continued> continued;
  if (plain_allowed(*core, **url, request)) {
    auto head = plain_head(*(*url)->plain, request);
    if (!head) co_return Out(err(std::move(head).error()));
    // The parsed URL is the thread's, replaced by the next request to another
    // URL: the plain client takes copies, and a redirect reads it again.
    auto sending = detail::plain_send(core->plain_pools[worker], *(*url)->plain, (*url)->shown_url,
                                      std::move(*head), request.body, request.method == "HEAD");
    auto sent = co_await std::move(sending);
    if (!sent) co_return Out(err(std::move(sent).error()));
    if (!sent->redirect) {
      co_return Out(
          ClientResponse(std::move(sent->exchange), sent->status, std::move(sent->headers)));
    }
    // curl follows the rest of the way.
    url = request_url(request);
    if (!url) co_return Out(err(std::move(url).error()));
    continued = Continued{core->settings.max_redirects - 1, (*url)->shown_url};
    if (core->settings.max_redirects == 0) {
      co_return Out(err(HttpClientError(HttpClientError::Kind::Redirect,
                                        "error following redirect for " + continued->shown_url,
                                        {"Maximum (0) redirects followed"}, false)));
    }
    if (auto refused = follow_redirect(request, sent->status, sent->location)) {
      co_return Out(err(HttpClientError(HttpClientError::Kind::Redirect,
                                        "error following redirect for " + continued->shown_url,
                                        {std::move(*refused)}, false)));
    }
    url = request_url(request);
    if (!url) {
      co_return Out(err(HttpClientError(HttpClientError::Kind::Redirect,
                                        "error following redirect for " + continued->shown_url,
                                        url.error().causes(), false)));
    }
  }
  auto prepared = prepare(*core, core->drivers[worker], **url, request, continued);
  if (!prepared) co_return Out(err(std::move(prepared).error()));
  std::shared_ptr<Transfer> transfer = std::move(*prepared);

  auto start = [transfer](Waiter<StartResult> waiter) { transfer->start(std::move(waiter)); };
  auto starting = on_strand<StartResult>(transfer, std::move(start));
  StartResult started = co_await std::move(starting);
  if (!started) co_return Out(err(std::move(started).error()));
  co_return Out(ClientResponse(std::move(transfer), started->status, std::move(started->headers)));
}

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> transfer, unsigned status,
                               Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

ClientResponse::ClientResponse(std::shared_ptr<detail::PlainExchange> exchange, unsigned status,
                               Headers headers)
    : plain_(std::move(exchange)), status_(status), headers_(std::move(headers)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    ClientResponse dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
    plain_ = std::move(other.plain_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (plain_) detail::plain_abandon(plain_);
  if (!transfer_) return;
  auto& strand = transfer_->driver->strand;
  asio::post(strand, [transfer = std::move(transfer_)] { transfer->cancel(); });
}

std::chrono::steady_clock::time_point ClientResponse::deadline() const {
  if (plain_) return detail::plain_deadline(*plain_);
  return transfer_ ? transfer_->deadline : std::chrono::steady_clock::time_point::max();
}

const std::string* ClientResponse::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Not a coroutine of its own: the wait on the strand is the caller's, one
// frame less to set up and resume for every piece of the body.
asio::awaitable<Result<std::optional<std::string>, HttpClientError>> ClientResponse::next_chunk() {
  if (plain_) return detail::plain_next_chunk(plain_);
  auto transfer = transfer_;
  auto take = [transfer](Waiter<ChunkResult> waiter) { transfer->next_chunk(std::move(waiter)); };
  return on_strand<ChunkResult>(std::move(transfer), std::move(take));
}

asio::awaitable<Result<std::string, HttpClientError>> ClientResponse::read_all() {
  using Out = Result<std::string, HttpClientError>;
  std::string body;
  // An answer past the bound ends as a failed read, its connection closed:
  // an upstream that never stops must not fill the memory.
  auto too_large = [this] {
    std::string cause = "the body is larger than " + std::to_string(kMaxWholeBody) + " bytes";
    if (plain_) return detail::plain_end(plain_, std::move(cause));
    auto transfer = transfer_;
    auto error = body_error(transfer->shown_url, std::move(cause));
    // The transfer may have ended meanwhile; every later read fails all the same.
    auto end = [transfer, error] {
      transfer->buffered.clear();
      if (!transfer->finished) {
        transfer->end_with(error);
      } else if (!transfer->failure) {
        transfer->failure = error;
      }
    };
    asio::post(transfer->driver->strand, std::move(end));
    return error;
  };
  if (plain_) {
    for (;;) {
      auto reading = detail::plain_next_chunk(plain_);
      ChunkResult chunk = co_await std::move(reading);
      if (!chunk) co_return Out(err(std::move(chunk).error()));
      if (!*chunk) co_return Out(std::move(body));
      if ((*chunk)->size() > kMaxWholeBody - body.size()) co_return Out(err(too_large()));
      if (body.empty()) {
        body = std::move(**chunk);
      } else {
        body += **chunk;
      }
    }
  }
  for (;;) {
    // Asio would throw at the next co_await of a cancelled coroutine; the
    // caller gets the cancellation as the error it is instead.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      auto transfer = transfer_;
      auto end = [transfer] { transfer->cancel_wait(); };
      asio::post(transfer->driver->strand, std::move(end));
      co_return Out(err(body_error(transfer->shown_url, kCancelled)));
    }
    auto reading = next_chunk();
    ChunkResult chunk = co_await std::move(reading);
    if (!chunk) co_return Out(err(std::move(chunk).error()));
    if (!*chunk) co_return Out(std::move(body));
    if ((*chunk)->size() > kMaxWholeBody - body.size()) co_return Out(err(too_large()));
    body += **chunk;
  }
}

}  // namespace tollmark::http
