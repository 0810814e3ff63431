/*
 * Reads proxy settings through a lookup function: tests can pass their own environment, and
 * from_environment reads the process's. Each setting takes the first non-empty value of its
 * lower-case and then its upper-case name. http and https fall back to the all-proxy value.
 */
#include "platform/http/client/proxy_env.h"

#include <cstdlib>

namespace tollmark::http {
namespace {

std::string first_set(const ProxyEnvironment::Lookup& lookup, const char* lower,
                      const char* upper) {
  for (const char* name : {lower, upper}) {
    // A null name stands for the upper-case HTTP_PROXY that CGI drops.
    if (name == nullptr) continue;
    if (auto value = lookup(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from(const Lookup& lookup) {
  // Any REQUEST_METHOD counts as CGI, even an empty one, because only has_value is tested.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  ProxyEnvironment env;
  std::string all = first_set(lookup, "all_proxy", "ALL_PROXY");
  env.http = first_set(lookup, "http_proxy", cgi ? nullptr : "HTTP_PROXY");
  if (env.http.empty()) env.http = all;
  env.https = first_set(lookup, "https_proxy", "HTTPS_PROXY");
  if (env.https.empty()) env.https = all;
  env.no_proxy = first_set(lookup, "no_proxy", "NO_PROXY");
  return env;
}

ProxyEnvironment ProxyEnvironment::from_environment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

const std::string& ProxyEnvironment::for_scheme(std::string_view scheme) const {
  static const std::string kNone;
  if (scheme == "http") return http;
  if (scheme == "https") return https;
  return kNone;
}

}  // namespace tollmark::http
