#include "platform/http/http_url.h"

#include <curl/curl.h>

#include "platform/ascii.h"
#include "platform/debug_text.h"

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

namespace {

// Where the plain client sends a request to `url`; nullopt when curl must.
std::optional<PlainTarget> plain_target(const UrlHandle& url, const std::string& scheme) {
  if (scheme != "http") return std::nullopt;
  if (!url.get(CURLUPART_USER).empty() || !url.get(CURLUPART_PASSWORD).empty() ||
      !url.get(CURLUPART_ZONEID).empty()) {
    return std::nullopt;
  }
  PlainTarget t;
  std::string host = url.get(CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  t.authority = host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  t.host = host;
  t.port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.port.empty()) return std::nullopt;
  if (t.port != "80") {
    t.authority += ':';
    t.authority += t.port;
  }
  t.target = url.get(CURLUPART_PATH);
  if (t.target.empty()) t.target.push_back('/');
  std::string query = url.get(CURLUPART_QUERY);
  if (!query.empty()) {
    t.target += '?';
    t.target += query;
  }
  return t;
}

}  // namespace

Result<ParsedUrl, std::string> parse_request_url(const std::string& text) {
  UrlHandle url;
  if (auto rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return err(std::string(curl_url_strerror(rc)));
  }
  ParsedUrl parsed;
  parsed.scheme = ascii_lowercase(url.get(CURLUPART_SCHEME));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return err("the scheme " + debug_quote(parsed.scheme) + " is not http or https");
  }
  parsed.text = text;
  parsed.shown_url = display_url(url);
  parsed.origin = parsed.scheme + "://" + ascii_lowercase(url.get(CURLUPART_HOST)) + ":" +
                  url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.plain = plain_target(url, parsed.scheme);
  if (parsed.plain) parsed.plain->pool_key = parsed.origin;
  collect_secrets(text, parsed.secrets);
  return parsed;
}

Result<Redirected, std::string> redirect_target(const std::string& url,
                                                const std::string& location) {
  UrlHandle from;
  UrlHandle to;
  if (curl_url_set(from.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return err(std::string("the URL does not parse"));
  }
  if (auto rc =
          curl_url_set(to.h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return err(std::string("the redirect's location does not parse: ") + curl_url_strerror(rc));
  }
  std::string scheme = ascii_lowercase(to.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return err("Protocol " + debug_quote(scheme) + " not supported or disabled in libcurl");
  }
  const bool same_place =
      ascii_lowercase(from.get(CURLUPART_SCHEME)) == scheme &&
      iequals(from.get(CURLUPART_HOST), to.get(CURLUPART_HOST)) &&
      from.get(CURLUPART_PORT, CURLU_DEFAULT_PORT) == to.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return Redirected{to.get(CURLUPART_URL), same_place};
}

}  // namespace detail

std::string display_url(const std::string& text) {
  detail::UrlHandle url;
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
  if (found.host.empty()) return std::nullopt;
  return found;
}

}  // namespace tollmark::http
