#include "platform/http/client/curl_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/client/curl_transfer.h"
#include "platform/http/client/http_client_curl.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::shared_ptr<CurlDriver> make_curl_driver(asio::io_context& io,
                                             std::chrono::seconds idle_timeout,
                                             std::shared_ptr<OriginTrust> trust) {
  auto driver = std::make_shared<CurlDriver>(io, idle_timeout, trust);
  close_idle_when_distrusted(*trust, driver, driver->strand);
  return driver;
}

CurlDriver::CurlDriver(asio::io_context& io_context, std::chrono::seconds idle_timeout,
                       std::shared_ptr<OriginTrust> origin_trust)
    : io(io_context),
      strand(asio::make_strand(io_context)),
      trust(std::move(origin_trust)),
      timer(io_context),
      idle_timer(io_context),
      idle_connection_timeout(idle_timeout) {}

CurlDriver::~CurlDriver() {
  for (CURL* easy : spare_easy) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
  for (auto& [fd, watch] : watches) {
    watch->removed = true;
    watch->descriptor.release();
  }
  timer.cancel();
  idle_timer.cancel();
}

bool CurlDriver::init() {
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  const long pooled = static_cast<long>(kPooledConnections);
  if (curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, pooled) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer) == CURLM_OK &&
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
// closed, which closes them all; the next transfer makes a new one. Only one
// check is pending at a time; a busy worker never re-arms it per transfer.
void CurlDriver::transfer_ended() {
  if (!transfers.empty()) return;
  last_idle_start = std::chrono::steady_clock::now();
  if (!idle_check_pending) arm_idle_check(last_idle_start + idle_connection_timeout);
}

void CurlDriver::arm_idle_check(std::chrono::steady_clock::time_point at) {
  idle_check_pending = true;
  idle_timer.expires_at(at);
  idle_timer.async_wait(
      asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto self = weak.lock()) self->idle_check();
      }));
}

void CurlDriver::idle_check() {
  idle_check_pending = false;
  if (!transfers.empty()) return;  // the transfer that ends last arms the next check
  const auto due = last_idle_start + idle_connection_timeout;
  if (std::chrono::steady_clock::now() < due) {
    arm_idle_check(due);
    return;
  }
  close_pool();
}

void CurlDriver::close_pool() {
  CURLM* old = multi;
  multi = nullptr;
  timer.cancel();
  // curl tells of each socket it closes here (on_socket) and may set its
  // timer; both only touch this driver's own state.
  curl_multi_cleanup(old);
  // No new one yet: a multi handle holds descriptors of its own (curl's
  // wake-up pair), which a quiet worker has no use for.
}

// A new easy handle costs several allocations of its own (curl still takes
// its receive buffer per transfer). Ended transfers leave theirs here,
// reset to what curl_easy_init gives (every option cleared, the private
// pointer with them), for the next ones. Taken when a request is built,
// which may be on any thread, hence the lock.
CURL* CurlDriver::take_easy() {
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
void CurlDriver::give_back(CURL* easy) {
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

int CurlDriver::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  static_cast<CurlDriver*>(userp)->update_watch(fd, what);
  return 0;
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* userp) {
  static_cast<CurlDriver*>(userp)->set_timer(timeout_ms);
  return 0;
}

int CurlDriver::on_socket_close(void* userp, curl_socket_t fd) {
  auto* self = static_cast<CurlDriver*>(userp);
  if (self->open_sockets.erase(fd) > 0) {
    std::erase_if(self->sockets, [fd](const auto& entry) { return entry.second.fd == fd; });
  }
  return ::close(fd);
}

void CurlDriver::update_watch(curl_socket_t fd, int what) {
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
void CurlDriver::arm(const std::shared_ptr<Watch>& watch) {
  for (int dir = 0; dir < 2; ++dir) {
    const int flag = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watch->wanted & flag) || watch->pending[dir]) continue;
    watch->pending[dir] = true;
    auto handler = [weak = weak_from_this(), watch, dir, flag](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      watch->pending[dir] = false;
      if (ec == asio::error::operation_aborted || watch->removed) return;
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

void CurlDriver::set_timer(long timeout_ms) {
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

void CurlDriver::action(curl_socket_t fd, int mask) {
  auto keep = shared_from_this();  // a finished transfer may drop the last other reference
  int running = 0;
  CURLMcode rc = curl_multi_socket_action(multi, fd, mask, &running);
  // A socket that curl has let go of already is no fault of any transfer.
  if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET) fail_all(rc);
  drain_messages();
}

// Ends every transfer of the multi handle: after such a failure curl drives
// none of them any more, and their callers would wait for ever.
void CurlDriver::fail_all(CURLMcode rc) {
  auto all = transfers;  // each one leaves the set as it ends
  for (const auto& transfer : all) {
    transfer->end_with(
        transfer->error_now(std::string("the transfer failed: ") + curl_multi_strerror(rc)));
  }
}

// curl cannot be told to close a connection, so each is shut down: curl finds
// it dead when it next looks at it and closes it then.
void CurlDriver::close_idle(const std::string& origin) {
  std::set<curl_socket_t> busy;
  for (const auto& transfer : transfers) busy.insert(transfer->in_use);
  for (const auto& [key, connection] : sockets) {
    if (connection.origin == origin && !busy.contains(connection.fd)) {
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
}

void CurlDriver::drain_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    CurlTransfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) continue;
    auto transfer = raw->shared_from_this();
    transfer->done(code);
  }
}

}  // namespace tollmark::http::detail
