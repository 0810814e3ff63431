#pragma once
// Internal to the HTTP client: the face of the transport through libcurl's
// multi-socket interface, as the client's send uses it. A driver
// (curl_driver.h) is one curl multi handle, and so one connection pool, on
// one io_context: asio watches curl's sockets and its timer there, and every
// call into curl for its transfers runs on the driver's strand. A transfer
// (curl_transfer.h) is one request through it, and the body of its answer;
// curl_prepare (http_client_curl.cc) gives it its easy handle and every
// option of it, curl_start sets it going.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_body.h"

namespace tollmark::http::detail {

struct CurlDriver;
struct CurlTransfer;
class OriginTrust;

// Sets curl up for the process; once, whoever calls.
void curl_global_setup();

// A driver on `io`, holding no descriptor until its first transfer starts. A
// pooled connection unused for `idle_timeout` is not reused; `trust` is the
// client's.
std::shared_ptr<CurlDriver> make_curl_driver(boost::asio::io_context& io,
                                             std::chrono::seconds idle_timeout,
                                             std::shared_ptr<OriginTrust> trust);

// What a transfer takes beyond its request.
struct CurlRequestSettings {
  const ClientSettings& settings;
  const std::string& shown_url;      // the URL that its errors show
  std::vector<std::string> secrets;  // never shown: of the URL and of its proxy
  const std::string& proxy;          // empty for none
  const std::string& no_proxy;
  long max_redirects;         // what is left for curl to follow
  long redirect_limit;        // what the client follows in all, as its error shows it
  bool with_body;             // the body and its length go out, also when empty
  const std::string& origin;  // of the URL
  bool keep_connection;       // the origin is trusted: a pooled connection may carry it
};

// A transfer of `request` (its body is taken), not started yet.
Result<std::shared_ptr<CurlTransfer>, HttpClientError> curl_prepare(
    std::shared_ptr<CurlDriver> driver, ClientRequest& request, CurlRequestSettings how);

// Starts the transfer; gives the answer once its status and headers are in.
boost::asio::awaitable<Result<AnswerStart, HttpClientError>> curl_start(
    std::shared_ptr<CurlTransfer> transfer);

}  // namespace tollmark::http::detail
