/*
 * Wraps curl's URL parser. A UrlHandle owns one parsed URL and returns single parts as strings.
 * display_url rebuilds a URL from only its scheme, host, port and path, and url_host parses with
 * no flags and keeps the host and port.
 */
#include "platform/http_url.h"

#include <curl/curl.h>

namespace tollmark::http {
namespace detail {

UrlHandle::UrlHandle() : h(curl_url()) {}

UrlHandle::~UrlHandle() {
  curl_url_cleanup(h);
}

std::string UrlHandle::get(int part, unsigned flags) const {
  char* value = nullptr;
  if (curl_url_get(h, static_cast<CURLUPart>(part), &value, flags) != CURLUE_OK ||
      value == nullptr) {
    return {};
  }
  // The text is copied into a std::string before curl_free releases curl's buffer.
  std::string out(value);
  curl_free(value);
  return out;
}

std::string display_url(const UrlHandle& url) {
  std::string out = url.get(CURLUPART_SCHEME) + "://";
  std::string host = url.get(CURLUPART_HOST);
  out += host;
  std::string port = url.get(CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  out += url.get(CURLUPART_PATH);
  return out;
}

}  // namespace detail

std::string display_url(const std::string& text) {
  detail::UrlHandle url;
  // CURLU_GUESS_SCHEME lets a text with no scheme still parse and show with the scheme that curl
  // guesses for it.
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return "<URL that does not parse>";
  }
  return display_url(url);
}

std::optional<UrlHost> url_host(const std::string& text) {
  // Read exactly as a send reads its URL.
  detail::UrlHandle url;
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlHost found{url.get(CURLUPART_HOST), url.get(CURLUPART_PORT)};
  // get returns empty on any failure, so a URL that parses but yields no host gives nothing as
  // well.
  if (found.host.empty()) return std::nullopt;
  return found;
}

}  // namespace tollmark::http
