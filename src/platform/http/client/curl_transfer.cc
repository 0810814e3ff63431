#include "platform/http/client/curl_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/http/client/http_client_curl.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/http_url.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

namespace {

// The local or the peer's port of a socket; -1 when it has none.
template <class Name>
int port_of(curl_socket_t fd, Name name) {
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

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<CurlDriver> d) : driver(std::move(d)) {
  error_buffer[0] = '\0';
}

CurlTransfer::~CurlTransfer() {
  // Only a transfer that never reached the multi handle still has its easy
  // handle here; the others gave theirs back on the strand.
  if (easy != nullptr) driver->give_back(easy);
  curl_slist_free_all(header_list);
}

// curl_slist_append gives null, keeping the list, when it cannot copy the line.
bool CurlTransfer::add_header_line(const char* line) {
  curl_slist* longer = curl_slist_append(header_list, line);
  if (longer == nullptr) return false;
  header_list = longer;
  return true;
}

void CurlTransfer::start(Waiter<StartResult> waiter) {
  start_waiter.emplace(std::move(waiter));
  auto self = shared_from_this();
  // The worker's first transfer, or the first since its pool was closed.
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
HttpClientError CurlTransfer::error_now(std::string cause) const {
  return headers_ready ? body_error(shown_url, std::move(cause))
                       : send_error(shown_url, std::move(cause));
}

// Ends the transfer with a failure of its own: whoever waits gets it, and
// every later read gives it again.
void CurlTransfer::end_with(HttpClientError error) {
  if (finished) return;
  finished = true;
  failure = std::move(error);
  deliver_failure();
  detach();
}

void CurlTransfer::deliver_failure() {
  if (!headers_ready) {
    deliver_start();
  } else if (chunk_waiter) {
    auto waiter = std::move(*chunk_waiter);
    chunk_waiter.reset();
    std::move(waiter).complete(err(*failure));
  }
}

void CurlTransfer::deliver_start() {
  if (!start_waiter) return;
  auto waiter = std::move(*start_waiter);
  start_waiter.reset();
  if (headers_ready) {
    std::move(waiter).complete(AnswerStart{shared_from_this(), head.status(), head.take_headers()});
  } else {
    std::move(waiter).complete(err(*failure));
  }
}

void CurlTransfer::headers_complete() {
  if (headers_ready) return;
  headers_ready = true;
  deliver_start();
}

std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * count;
  if (!t->headers_ready && !t->header_line(std::string_view(data, n))) return 0;
  return n;
}

// False when the answer is to be refused (`refused` says why).
bool CurlTransfer::header_line(std::string_view line) {
  if (!in_header) {
    // A new answer starts (an interim one, a redirect, or the final one)
    // with its status line: curl hands over no other line first.
    head = AnswerHead();
    in_header = true;
    if (!head.put_line(line)) return refuse(head.fault());
    if (head.status() == 408 && pooled && first_request()) {
      // The server's idle time ran out as the request came, and it did not
      // take it: the request goes once more, on a new connection.
      restart = true;
      return false;
    }
    return true;
  }
  if (!head.put_line(line)) return refuse(head.fault());
  if (!head.is_done()) return true;
  in_header = false;
  // The end of one answer's headers. Interim answers and redirects that
  // curl follows are not the answer the caller waits for.
  if (head.is_interim() || head.is_redirect()) return true;
  chunks.reset();
  if (head.coding() == Coding::Chunked) chunks.emplace();
  headers_complete();
  return true;
}

// Ends the transfer from one of curl's callbacks, with `why` as its cause.
bool CurlTransfer::refuse(std::string why) {
  refused = std::move(why);
  return false;
}

std::size_t CurlTransfer::on_read(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = std::min(size * count, t->body.size() - t->body_sent);
  std::memcpy(data, t->body.data() + t->body_sent, n);
  t->body_sent += n;
  return n;
}

// curl sends the body again to follow a redirect, and also when a pooled
// connection ends before any answer came: then the server may have taken
// the request and acted on it, so only a transfer that has seen an answer
// (the redirect's) may go back.
int CurlTransfer::on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(userp);
  if (t->head.status() == 0 || origin != SEEK_SET || offset < 0 ||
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
int CurlTransfer::on_prereq(void* userp, char* primary_ip, char*, int primary_port,
                            int local_port) {
  auto* t = static_cast<CurlTransfer*>(userp);
  std::string key = std::string(primary_ip) + " " + std::to_string(primary_port) + " " +
                    std::to_string(local_port);
  t->pooled = false;
  t->in_use = CURL_SOCKET_BAD;
  if (!t->opened.empty()) {
    // A connection of its own (the one of the sockets it opened that has
    // these ports): what it carries is this request's.
    for (curl_socket_t fd : t->opened) {
      if (port_of(fd, ::getsockname) == local_port && port_of(fd, ::getpeername) == primary_port) {
        t->driver->sockets[std::move(key)] = {fd, t->origin};
        t->driver->open_sockets.insert(fd);
        t->in_use = fd;
        break;
      }
    }
    t->opened.clear();
    return CURL_PREREQFUNC_OK;
  }
  if (t->fresh_connection) return CURL_PREREQFUNC_OK;
  auto it = t->driver->sockets.find(key);
  if (it == t->driver->sockets.end()) return CURL_PREREQFUNC_OK;
  const IdleState state = idle_state(it->second.fd);
  if (state == IdleState::Quiet) {
    t->pooled = true;
    t->in_use = it->second.fd;
    return CURL_PREREQFUNC_OK;
  }
  if (state == IdleState::Unasked) t->driver->trust->caught(it->second.origin);
  t->restart = true;
  return CURL_PREREQFUNC_ABORT;
}

int CurlTransfer::on_socket_open(void* userp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<CurlTransfer*>(userp)->opened.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Whether curl has followed no redirect yet: the request out is the first.
bool CurlTransfer::first_request() const {
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects == 0;
}

// Starts an aborted transfer again on a connection of its own; false when
// it cannot be (it followed a redirect already: its first request was
// answered and must not go again).
bool CurlTransfer::start_afresh() {
  if (!first_request() || headers_ready) return false;
  restart = false;
  fresh_connection = true;
  pooled = false;
  in_use = CURL_SOCKET_BAD;
  head = AnswerHead();
  in_header = false;
  chunks.reset();
  refused.reset();
  body_sent = 0;
  error_buffer[0] = '\0';
  curl_multi_remove_handle(driver->multi, easy);
  return curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
         curl_multi_add_handle(driver->multi, easy) == CURLM_OK;
}

std::size_t CurlTransfer::on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<CurlTransfer*>(userp);
  const std::size_t n = size * count;
  t->headers_complete();
  if (!t->chunk_waiter && t->buffered.size() >= kMaxBufferedBody) {
    // curl keeps this piece and hands it over again once resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::string piece;
  std::string_view bytes(data, n);
  bool broken = false;
  if (t->chunks) {
    std::size_t used = 0;
    const bool ended = t->chunks->is_done();
    broken = t->chunks->put(bytes, used, piece) == Fed::Bad;
    // curl hands over what came past the body's end too, and that is no
    // answer to anything.
    if (!ended && t->chunks->is_done() && used < bytes.size()) t->driver->trust->caught(t->origin);
  } else {
    piece.assign(bytes);
  }
  // The body before a fault is handed over first, then the fault.
  if (!piece.empty()) {
    if (t->chunk_waiter) {
      auto waiter = std::move(*t->chunk_waiter);
      t->chunk_waiter.reset();
      std::move(waiter).complete(std::optional<std::string>(std::move(piece)));
    } else if (t->buffered.empty()) {
      t->buffered = std::move(piece);
    } else {
      t->buffered += piece;
    }
  }
  if (broken) {
    t->refuse(t->chunks->fault());
    return 0;
  }
  return n;
}

void CurlTransfer::take_chunk(Waiter<ChunkResult> waiter) {
  // Past the time-out nothing more is handed over, also when curl has not
  // noticed yet.
  if (!finished && std::chrono::steady_clock::now() >= deadline_at) {
    buffered.clear();
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    const auto spent = std::chrono::steady_clock::now() - started;
    end_with(url_error(
        HttpClientError::Kind::Body, shown_url,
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

void CurlTransfer::resume() {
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
void CurlTransfer::detach() {
  if (easy == nullptr) return;
  curl_multi_remove_handle(driver->multi, easy);
  // Only the handle of a transfer that ran to its end is kept for the next
  // ones. One that ended early may still hold what curl meant to do next
  // (after a redirect loop, the rewind of the body for the follow it did
  // not make), and curl_easy_reset keeps that: the next transfer on it would
  // begin with that rewind and fail before it is sent.
  if (failure) {
    curl_easy_cleanup(easy);
  } else {
    driver->give_back(easy);
  }
  easy = nullptr;
  driver->transfers.erase(shared_from_this());
  // The connection that curl keeps now is let go as well if its origin
  // lost its trust while the transfer ran, as the plain transport's are.
  if (!driver->trust->trusted(origin)) driver->close_idle(origin);
  driver->transfer_ended();
}

// The caller stopped waiting (its coroutine was cancelled): the transfer
// ends and its connection is closed, whatever it waited for.
void CurlTransfer::cancel_wait() {
  end_with(error_now(kCancelled));
}

void CurlTransfer::cancel() {
  end_with(body_error(shown_url, "the transfer was cancelled"));
}

void CurlTransfer::done(CURLcode code) {
  if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR) && restart) {
    if (start_afresh()) return;
    failure = error_now("the pooled connection held bytes that no request asked for");
    finished = true;
    deliver_failure();
    detach();
    return;
  }
  if (code == CURLE_OK && !headers_ready && in_header) {
    // curl ends a transfer whose connection closed inside the header as
    // if the header were whole; the answer is cut all the same.
    failure = error_now(kHeaderCut);
    finished = true;
    deliver_failure();
  } else if (code == CURLE_OK) {
    finished = true;
    // Kept for the next request: see acknowledge_now.
    if (driver->open_sockets.contains(in_use) && driver->acknowledgements.take())
      acknowledge_now(in_use);
    headers_complete();
    if (chunk_waiter) {
      auto waiter = std::move(*chunk_waiter);
      chunk_waiter.reset();
      std::move(waiter).complete(std::optional<std::string>());
    }
  } else {
    failure = refused ? error_now(*refused) : classify(code);
    finished = true;
    deliver_failure();
  }
  detach();
}

// The error of a transfer that curl ended with `code`.
HttpClientError CurlTransfer::classify(CURLcode code) const {
  CurlFailure facts;
  facts.code = code;
  facts.detail = scrub(error_buffer, secrets);
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &facts.os_error) != CURLE_OK) {
    facts.os_error = 0;
  }
  facts.headers_ready = headers_ready;
  facts.answered = head.status() != 0;
  curl_off_t ready_to_send = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready_to_send);
  facts.ready_to_send = ready_to_send != 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &facts.redirects);
  facts.redirect_limit = redirect_limit;
  return curl_error(shown_url, std::move(facts));
}

HttpClientError CurlTransfer::cancelled_read() {
  auto end = [self = shared_from_this()] { self->cancel_wait(); };
  asio::post(driver->strand, std::move(end));
  return body_error(shown_url, kCancelled);
}

HttpClientError CurlTransfer::give_up(std::string cause) {
  auto error = body_error(shown_url, std::move(cause));
  // The transfer may have ended meanwhile; every later read fails all the same.
  auto end = [self = shared_from_this(), error] {
    self->buffered.clear();
    if (!self->finished) {
      self->end_with(error);
    } else if (!self->failure) {
      self->failure = error;
    }
  };
  asio::post(driver->strand, std::move(end));
  return error;
}

void CurlTransfer::abandon() {
  auto end = [self = shared_from_this()] { self->cancel(); };
  asio::post(driver->strand, std::move(end));
}

std::chrono::steady_clock::time_point CurlTransfer::deadline() const {
  return deadline_at;
}

asio::awaitable<ChunkResult> CurlTransfer::next_chunk() {
  auto take = [self = shared_from_this()](Waiter<ChunkResult> waiter) {
    self->take_chunk(std::move(waiter));
  };
  return on_strand<ChunkResult>(shared_from_this(), std::move(take));
}

asio::awaitable<Result<AnswerStart, HttpClientError>> curl_start(
    std::shared_ptr<CurlTransfer> transfer) {
  auto start = [transfer](Waiter<StartResult> waiter) { transfer->start(std::move(waiter)); };
  return on_strand<StartResult>(std::move(transfer), std::move(start));
}

}  // namespace tollmark::http::detail
