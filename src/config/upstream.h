#pragma once
// Which remote service serves a model: the first upstream entry that lists the
// model by exactly that name, else the default endpoint server.upstream_url.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tollmark {

// Copies of the configuration's texts; the caller appends the path to `url`.
struct UpstreamTarget {
  std::string url;
  std::optional<std::string> api_key;     // always absent for the default endpoint
  std::optional<std::string> user_agent;  // always absent for the default endpoint

  bool operator==(const UpstreamTarget&) const = default;
};

// Model names compare byte for byte: no case folding, trimming or wildcards.
UpstreamTarget upstream_for_model(const Config& config, std::string_view model);

}  // namespace tollmark
