#pragma once
// Internal to the HTTP client: one request through the curl transport, and
// the body of its answer. Every step of it runs on its driver's strand
// (curl_bridge.h is how a coroutine waits for one): it starts in the driver's
// multi handle; curl's callbacks hand over the answer's head, which AnswerHead
// reads as the plain transport reads it, and its body, which is kept (at most
// kMaxBufferedBody bytes, curl paused beyond that) until the reader takes it;
// it ends in done() when curl ends it (with the error curl_error names), or
// in end_with() with an error of its own (a cancellation, the time-out, a
// head refused). Before its request goes out on a pooled connection it looks
// at that connection (idle_state) and, where it held anything, starts afresh
// on a new one.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/answer_head.h"
#include "platform/http/client/curl_bridge.h"
#include "platform/http/client/curl_driver.h"
#include "platform/http/client/http1_wire.h"
#include "platform/http/client/http_client_body.h"

namespace tollmark::http::detail {

using StartResult = Result<AnswerStart, HttpClientError>;

struct CurlTransfer : ResponseBody, std::enable_shared_from_this<CurlTransfer> {
  explicit CurlTransfer(std::shared_ptr<CurlDriver> d);
  ~CurlTransfer() override;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Adds a line to the request's header list (curl_prepare); false when curl
  // cannot hold it.
  bool add_header_line(const char* line);

  // On the strand: the transfer starts (the waiter gets the answer's start),
  // a reader asks for the next piece of the body, curl ends the transfer,
  // or it ends with an error of its own.
  void start(Waiter<StartResult> waiter);
  void take_chunk(Waiter<ChunkResult> waiter);
  void done(CURLcode code);
  void end_with(HttpClientError error);
  // The caller stopped waiting (its coroutine was cancelled).
  void cancel_wait();
  // The error for a transfer that ends here, not in curl.
  HttpClientError error_now(std::string cause) const;

  // curl's callbacks, the transfer as their data.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  static int on_prereq(void* userp, char* primary_ip, char*, int primary_port, int local_port);
  static int on_socket_open(void* userp, curl_socket_t fd, curlsocktype purpose);

  // The body, as the response reads it.
  boost::asio::awaitable<ChunkResult> next_chunk() override;
  HttpClientError cancelled_read() override;
  HttpClientError give_up(std::string cause) override;
  void abandon() override;
  std::chrono::steady_clock::time_point deadline() const override;

  std::shared_ptr<CurlDriver> driver;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::size_t body_sent = 0;  // how much of `body` curl has taken
  // The connection that curl picked held bytes nobody asked for: the
  // transfer starts once more, on a new connection.
  bool restart = false;
  bool fresh_connection = false;
  std::vector<curl_socket_t> opened;       // sockets curl opened for it, until it is connected
  std::string origin;                      // of its URL: the trust its connections share
  curl_socket_t in_use = CURL_SOCKET_BAD;  // the connection its request went out on
  bool pooled = false;                     // ... which carried an earlier request
  std::string shown_url;
  std::vector<std::string> secrets;
  long redirect_limit = 0;
  char error_buffer[CURL_ERROR_SIZE];
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point deadline_at;  // when the total time-out runs out

  // The answer as it arrives (strand only): the head of the last one begun
  // (an interim one, a redirect that curl follows, or the final one).
  AnswerHead head;
  bool in_header = false;              // a status line came, its header's empty line not yet
  std::optional<std::string> refused;  // why a callback of ours ended the transfer
  // curl hands over a chunked body as it came (its own decoding is off), and
  // it is read here as the plain transport reads it: with the same bounds,
  // and with whatever follows its end in sight.
  std::optional<ChunkedBody> chunks;
  bool headers_ready = false;
  std::string buffered;
  bool paused = false;
  bool finished = false;
  std::optional<HttpClientError> failure;
  std::optional<Waiter<StartResult>> start_waiter;
  std::optional<Waiter<ChunkResult>> chunk_waiter;

 private:
  void deliver_failure();
  void deliver_start();
  void headers_complete();
  bool header_line(std::string_view line);
  bool refuse(std::string why);
  bool first_request() const;
  bool start_afresh();
  void resume();
  void detach();
  void cancel();
  HttpClientError classify(CURLcode code) const;
};

}  // namespace tollmark::http::detail
