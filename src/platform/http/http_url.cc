/*
 * Wraps curl's URL parser: each function parses its text into a UrlHandle and reads parts back as
 * strings. A UrlHandle owns a CURLU and frees it on destruction. parse_request_url gathers what a
 * send needs: the shown form, an origin with lower-case host and explicit port, the plain client's
 * target when it applies, and the password secrets. scrub later hides those secrets and any user
 * information in texts such as curl's messages. redirect_target resolves a Location against the
 * URL it came from.
 */
#include "platform/http/http_url.h"

#include <curl/curl.h>

#include <string_view>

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
  // A failed get, such as a part the URL lacks, gives empty text, so callers test for emptiness
  // rather than for an error code.
  if (curl_url_get(h, static_cast<CURLUPart>(part), &value, flags) != CURLUE_OK ||
      value == nullptr) {
    return {};
  }
  std::string out(value);
  curl_free(value);
  return out;
}

std::string display_url(const UrlHandle& url) {
  // Built from scheme, host, port and path only, so user, password, query and fragment never
  // appear. The port shows only when the URL writes one, since CURLUPART_PORT without
  // CURLU_DEFAULT_PORT gives nothing otherwise.
  std::string out = url.get(CURLUPART_SCHEME) + "://";
  std::string host = url.get(CURLUPART_HOST);
  out += host;
  std::string port = url.get(CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  out += url.get(CURLUPART_PATH);
  return out;
}

namespace {

// What ends a URL written inside a text: a blank, a quote or an angle bracket.
bool ends_written_url(char c) {
  return std::string_view(" \t\r\n\"'`<>").find(c) != std::string_view::npos;
}

bool ends_authority(char c) {
  return ends_written_url(c) || c == '/' || c == '?' || c == '#';
}

// Every user information in `text` written "***": from where an authority
// may start (after "://", or where a word starts) to the last '@' before the
// authority ends.
void hide_user_information(std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // An authority may begin at the text's start, after a blank, quote or bracket, or right after
    // "://".
    const bool word_start = at == 0 || ends_written_url(text[at - 1]);
    const bool after_scheme = at >= 3 && text.compare(at - 3, 3, "://") == 0;
    if (!word_start && !after_scheme) continue;
    std::size_t end = at;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t sign = std::string_view(text).substr(at, end - at).rfind('@');
    if (sign == std::string_view::npos || sign == 0) continue;
    text.replace(at, sign, "***");
  }
}

// `text` with its %XX escapes decoded; itself where one is broken.
std::string percent_decoded(const std::string& text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return text;
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

}  // namespace

void collect_secrets(const std::string& text, std::vector<std::string>& secrets) {
  if (text.empty()) return;
  auto add = [&secrets](std::string secret) {
    if (!secret.empty()) secrets.push_back(std::move(secret));
  };
  UrlHandle url;
  // CURLU_GUESS_SCHEME lets a text without a scheme, such as a proxy's "user:pw@host:3128", still
  // parse. Both the raw and the decoded password are kept, since either form may appear in a
  // message.
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK) {
    add(url.get(CURLUPART_PASSWORD));
    add(url.get(CURLUPART_PASSWORD, CURLU_URLDECODE));
    return;
  }
  const std::size_t scheme_end = text.find("://");
  const std::size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t sign = text.rfind('@');
  if (sign == std::string::npos || sign < from) return;
  const std::size_t colon = text.find(':', from);
  // No ':' before the last '@' means only a user name, which is not collected.
  if (colon == std::string::npos || colon > sign) return;
  std::string password = text.substr(colon + 1, sign - colon - 1);
  add(percent_decoded(password));
  add(std::move(password));
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  // The passwords first: a decoded one may hold an '@' that would otherwise
  // read as the end of a user information and leave the rest of it shown.
  for (const auto& secret : secrets) {
    // The search resumes three bytes on, past the "***" just written, so a secret found inside its
    // own replacement is not matched again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  hide_user_information(text);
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
  // The authority keeps an IPv6 literal's brackets for the host header, while host loses them.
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
  // An empty path is sent as "/", since the request line needs a target.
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
  // curl accepts schemes other than these two, so they are refused here with the scheme quoted.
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
  // No scheme guessing here, unlike display_url, so a host is given only for a text that a send
  // would accept. The port stays empty when the URL names none.
  if (curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlHost found{url.get(CURLUPART_HOST), url.get(CURLUPART_PORT)};
  if (found.host.empty()) return std::nullopt;
  return found;
}

}  // namespace tollmark::http
