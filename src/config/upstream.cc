/*
 * Returns the first upstream, in configuration order, whose model list holds the exact name;
 * otherwise the default endpoint, with no key or user agent.
 */
#include "config/upstream.h"

#include <algorithm>

namespace tollmark {

UpstreamTarget upstream_for_model(const Config& config, std::string_view model) {
  for (const UpstreamConfig& upstream : config.upstreams) {
    if (std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end()) {
      return UpstreamTarget{upstream.url, upstream.api_key, upstream.user_agent};
    }
  }
  return UpstreamTarget{config.server.upstream_url, std::nullopt, std::nullopt};
}

}  // namespace tollmark
