#pragma once
// URLs as the HTTP client reads them, with curl's URL parser: the form in
// which every URL is shown (error texts, statistics, log lines), and the host
// and port that a send to a URL goes to, for whoever must name the same host.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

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

// The password of a URL, raw and decoded, added to `secrets`: a text that
// curl's own messages must never pass on, wherever it stands. A text that
// curl cannot read as a URL, which curl may quote whole, still gives one:
// what follows the first ':' after its "://" (or its start), up to its last
// '@'. A user name is no secret on its own: `scrub` hides it where it stands
// in a URL.
void collect_secrets(const std::string& url, std::vector<std::string>& secrets);
// `text` with every one of `secrets` written "***" wherever it stands, and
// the user information of every URL in it too: of one with a scheme and of
// one without (a word that holds an '@' before its first '/', '?' or '#', as
// curl quotes a proxy's text as given).
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// Where the client's own HTTP/1.1 connections send a request, taken from its URL.
struct PlainTarget {
  std::string host;       // a name, or an address without brackets
  std::string port;       // always given, "80" by default
  std::string authority;  // the "host" header: the URL's host, and its port unless 80
  std::string target;     // path and query, as sent on the request line
  std::string pool_key;   // the URL's origin
};

// What a send takes from its URL's text, and from nothing else.
struct ParsedUrl {
  std::string text;
  std::string scheme;  // in lower case: "http" or "https"
  std::string shown_url;
  // Scheme, host in lower case and port ("http://127.0.0.1:80"): the place
  // that connections are kept for, and whose trust they share.
  std::string origin;
  std::vector<std::string> secrets;
  // Set for an http:// URL without credentials: the plain client can send it
  // unless a proxy is set for http.
  std::optional<PlainTarget> plain;
};

// A URL that a send can go to, or the cause why it cannot.
Result<ParsedUrl, std::string> parse_request_url(const std::string& text);

struct Redirected {
  std::string url;
  bool same_place;  // the same scheme, host and port as the URL redirected from
};

// Where a redirect from `url` to `location` goes, resolved as curl resolves
// it; or the cause why it cannot be followed.
Result<Redirected, std::string> redirect_target(const std::string& url,
                                                const std::string& location);

}  // namespace detail
}  // namespace tollmark::http
