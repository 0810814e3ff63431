#pragma once
// URLs as the HTTP client reads them, with curl's URL parser: the form in
// which every URL is shown (error texts, statistics, log lines), and the host
// and port that a send to a URL goes to, for whoever must name the same host.

#include <optional>
#include <string>

struct Curl_URL;  // curl's CURLU

namespace tollmark::http {

// A URL as it is shown: scheme, host, port and path. The user information may
// hold a password and the query a key, so both are left out, with the
// fragment. A text without a scheme is read as curl guesses it; one that does
// not parse at all shows as "<URL that does not parse>".
std::string display_url(const std::string& url);

struct UrlHost {
  std::string host;  // as the URL writes it: an IPv6 literal keeps its brackets
  std::string port;  // the port that the URL names; empty when it names none
};

// The host and port of a URL as the client reads it for a send; nothing when
// the client sends nothing to it (the text does not parse as a URL).
std::optional<UrlHost> url_host(const std::string& url);

namespace detail {

// Owns one of curl's parsed URLs.
struct UrlHandle {
  Curl_URL* h;
  UrlHandle();
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle();

  // One part (a CURLUPart) as curl gives it with `flags`; empty when the URL
  // has none.
  std::string get(int part, unsigned flags = 0) const;
};

std::string display_url(const UrlHandle& url);

}  // namespace detail
}  // namespace tollmark::http
