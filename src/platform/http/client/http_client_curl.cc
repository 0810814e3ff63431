#include "platform/http/client/http_client_curl.h"

#include <curl/curl.h>

#include <climits>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/http/client/curl_transfer.h"
#include "platform/http/client/http_client_errors.h"

namespace tollmark::http::detail {

namespace {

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

}  // namespace

Result<std::shared_ptr<CurlTransfer>, HttpClientError> curl_prepare(
    std::shared_ptr<CurlDriver> driver, ClientRequest& request, CurlRequestSettings how) {
  auto transfer = std::make_shared<CurlTransfer>(std::move(driver));
  transfer->shown_url = how.shown_url;
  transfer->secrets = std::move(how.secrets);
  transfer->redirect_limit = how.redirect_limit;
  transfer->origin = how.origin;

  bool has_accept = false, has_content_type = false, has_expect = false;
  for (const auto& h : request.headers) {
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
  const bool with_body = how.with_body;
  transfer->body = std::move(request.body);
  const ClientSettings& s = how.settings;
  const auto now = std::chrono::steady_clock::now();
  transfer->started = now;
  transfer->deadline_at = deadline_after(now, s.total_timeout);
  EasyOptions options(easy);

  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PRIVATE, transfer.get());
  options.set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  options.set(CURLOPT_HTTPHEADER, transfer->header_list);
  options.set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  options.set(CURLOPT_HEADERDATA, transfer.get());
  options.set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
  options.set(CURLOPT_WRITEDATA, transfer.get());
  options.set(CURLOPT_PREREQFUNCTION, &CurlTransfer::on_prereq);
  options.set(CURLOPT_PREREQDATA, transfer.get());
  options.set(CURLOPT_SOCKOPTFUNCTION, &CurlTransfer::on_socket_open);
  options.set(CURLOPT_SOCKOPTDATA, transfer.get());
  options.set(CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::on_socket_close);
  options.set(CURLOPT_CLOSESOCKETDATA, transfer->driver.get());
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  options.set(CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  options.set(CURLOPT_TIMEOUT_MS, clamp_millis(s.total_timeout));
  options.set(CURLOPT_CONNECTTIMEOUT_MS, clamp_millis(s.connect_timeout));
  options.set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_connection_timeout.count()));
  if (!how.keep_connection) {
    // The origin sent bytes nobody asked for a while ago: a connection of
    // the transfer's own, closed after it.
    options.set(CURLOPT_FRESH_CONNECT, 1L);
    options.set(CURLOPT_FORBID_REUSE, 1L);
  }
  options.set(CURLOPT_TCP_KEEPALIVE, 1L);
  options.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, how.max_redirects);
  // Setting both always keeps curl from reading the proxy variables itself.
  options.set(CURLOPT_PROXY, how.proxy.c_str());
  options.set(CURLOPT_NOPROXY, how.no_proxy.c_str());
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
  options.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!s.test_authorities_pem.empty()) {
    // curl copies the certificates before the call returns.
    curl_blob authorities{const_cast<char*>(s.test_authorities_pem.data()),
                          s.test_authorities_pem.size(), CURL_BLOB_COPY};
    options.set(CURLOPT_CAINFO_BLOB, &authorities);
  }

  const std::string& method = request.method;
  if (with_body) {
    options.set(CURLOPT_POST, 1L);
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    options.set(CURLOPT_READFUNCTION, &CurlTransfer::on_read);
    options.set(CURLOPT_READDATA, transfer.get());
    options.set(CURLOPT_SEEKFUNCTION, &CurlTransfer::on_seek);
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

}  // namespace tollmark::http::detail
