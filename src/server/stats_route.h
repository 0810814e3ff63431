#pragma once
// "/stats": the request counter, a few configuration values, every usage
// counter with its sums, the per-model usage and the configured upstreams
// without their keys, as one compact JSON document with its keys in byte order.
// Any web page may read it, so every URL in it is shown as the HTTP client's
// errors show it: without user information and without its query.

#include <cstdint>
#include <vector>

#include "config/config.h"
#include "json/json_value.h"
#include "platform/http/server/http_server.h"
#include "server/app_state.h"
#include "server/stats.h"

namespace tollmark {

// The handler, for every method; reads no request data.
http::Response get_stats(const AppState& state);

JsonValue stats_json(uint64_t requests_processed, const Stats& stats, const Config& config);
// One object per configured upstream: "has_api_key" in place of the key.
JsonValue upstreams_json(const std::vector<UpstreamConfig>& upstreams);
JsonValue model_stats_json(const ModelStats& model);

}  // namespace tollmark
