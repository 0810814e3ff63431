#pragma once
// The proxies that the environment asks for, the way most HTTP tools read it:
//   http:// URLs   http_proxy, else HTTP_PROXY, else all_proxy, else ALL_PROXY
//   https:// URLs  https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY
//   exceptions     no_proxy, else NO_PROXY (a comma-separated list of host
//                  names, domain suffixes, addresses or "*")
// The lower-case name wins where both are set; an empty value counts as unset.
// HTTP_PROXY in upper case is ignored when REQUEST_METHOD is set: under CGI a
// request's "Proxy:" header arrives as HTTP_PROXY and must not pick our proxy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark::http {

struct ProxyEnvironment {
  std::string http;      // proxy URL for http:// requests; empty: none
  std::string https;     // proxy URL for https:// requests; empty: none
  std::string no_proxy;  // hosts reached directly

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  static ProxyEnvironment from(const Lookup& lookup);
  static ProxyEnvironment from_environment();

  // The proxy for a URL scheme in lower case ("http", "https"); empty: none.
  const std::string& for_scheme(std::string_view scheme) const;
};

}  // namespace tollmark::http
