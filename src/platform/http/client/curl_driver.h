#pragma once
// Internal to the HTTP client: the curl transport's driver. One curl multi
// handle, and so one connection pool, driven by one io_context: curl's
// sockets and timer are watched there, and every call into curl for its
// transfers runs on its strand. The multi handle is made by the first
// transfer that starts (on the strand), not with the driver: each one holds
// descriptors (curl's wake-up pair), and start-up builds a driver for every
// worker of every client, of which most never carry a transfer. It is closed
// again, and its pool with it, once the worker has been quiet for the idle
// time. The driver also keeps the easy handles of ended transfers for the
// next ones, and knows curl's open connections by their addresses, so that a
// transfer can look at a pooled one before its request goes out on it.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http/client/connection_pool.h"
#include "platform/http/client/origin_trust.h"

namespace tollmark::http::detail {

struct CurlTransfer;

// Easy handles a multi handle keeps for its next transfers: about what one
// worker has in flight under load; beyond that a burst's handles are freed.
inline constexpr std::size_t kSpareEasyHandles = 64;

struct CurlDriver : std::enable_shared_from_this<CurlDriver> {
  CurlDriver(boost::asio::io_context& io_context, std::chrono::seconds idle_timeout,
             std::shared_ptr<OriginTrust> origin_trust);
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // An easy handle for a new transfer, and one given back after it (not in
  // the multi handle any more); any thread.
  CURL* take_easy();
  void give_back(CURL* easy);

  // Everything below runs on the strand.

  // Makes the multi handle; false when curl cannot.
  bool init();
  // A transfer left `transfers`: the last one arms the idle check.
  void transfer_ended();
  // Ends the transfers that curl has finished, as its messages tell.
  void drain_messages();
  // Ends the idle connections to `origin` that curl keeps.
  void close_idle(const std::string& origin);

  // curl's callbacks: its sockets to watch, its timer, and a socket closed
  // (set on each transfer, with the driver as its data).
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int on_socket_close(void* userp, curl_socket_t fd);

  boost::asio::io_context& io;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  const std::shared_ptr<OriginTrust> trust;
  AcknowledgeRation acknowledgements;
  CURLM* multi = nullptr;
  std::set<std::shared_ptr<CurlTransfer>> transfers;  // those added to `multi`
  // curl's open connections by their addresses (peer address and port, local
  // port), as its pre-request callback names them, so that a pooled one can
  // be looked at before a request goes out on it, with the origin it serves.
  struct Connection {
    curl_socket_t fd;
    std::string origin;
  };
  std::unordered_map<std::string, Connection> sockets;
  std::unordered_set<curl_socket_t> open_sockets;  // of `sockets`

 private:
  // One watched socket of curl's.
  struct Watch {
    explicit Watch(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;                    // CURL_POLL_IN and/or CURL_POLL_OUT
    bool pending[2] = {false, false};  // a wait (or a posted action) for reading, writing
    bool removed = false;
  };

  void arm_idle_check(std::chrono::steady_clock::time_point at);
  void idle_check();
  void close_pool();
  void update_watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& watch);
  void set_timer(long timeout_ms);
  void action(curl_socket_t fd, int mask);
  void fail_all(CURLMcode rc);

  boost::asio::steady_timer timer;
  boost::asio::steady_timer idle_timer;
  const std::chrono::seconds idle_connection_timeout;
  std::chrono::steady_clock::time_point last_idle_start;
  bool idle_check_pending = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::mutex spare_mutex;
  std::vector<CURL*> spare_easy;  // at most kSpareEasyHandles
};

}  // namespace tollmark::http::detail
