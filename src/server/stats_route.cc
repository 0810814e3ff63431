/*
 * Renders `Stats` and the configuration as the "/stats" JSON document. `get_stats` reads the
 * processed-request counter and then the statistics, each under its own lock, one after the other.
 * `stats_json` builds the per-model entries, the remote, local-model and local groups, and the
 * configuration facts from that snapshot. Derived totals use `saturating_add`, so a total stops at
 * 2^64-1, like the counters it sums.
 */
#include "server/stats_route.h"

#include "platform/http/http_url.h"
#include "server/responses.h"

namespace tollmark {

// `total_tokens` is computed here, not stored. `rate_limits` becomes an object keyed by the
// lowercased header names, in the map's sorted order.
JsonValue model_stats_json(const ModelStats& model) {
  JsonObject rate_limits;
  for (const auto& [name, value] : model.rate_limits) rate_limits.set(name, value);
  return JsonObject{
      {"input_tokens", model.input_tokens},
      {"output_tokens", model.output_tokens},
      {"rate_limits", std::move(rate_limits)},
      {"requests", model.requests},
      {"stream_requests", model.stream_requests},
      {"total_tokens", saturating_add(model.input_tokens, model.output_tokens)},
  };
}

// Each URL goes through `display_url`, and the key appears only as `has_api_key`, so the document
// shows whether a key is configured without showing the key. A missing user agent becomes JSON
// null.
JsonValue upstreams_json(const std::vector<UpstreamConfig>& upstreams) {
  JsonArray list;
  for (const UpstreamConfig& upstream : upstreams) {
    JsonArray models(upstream.models.begin(), upstream.models.end());
    list.push_back(JsonObject{
        {"has_api_key", upstream.api_key.has_value()},
        {"models", std::move(models)},
        {"name", upstream.name},
        {"url", http::display_url(upstream.url)},
        {"user_agent", upstream.user_agent ? JsonValue(*upstream.user_agent) : JsonValue()},
    });
  }
  return list;
}

JsonValue stats_json(uint64_t requests_processed, const Stats& stats, const Config& config) {
  JsonObject per_model;
  for (const auto& [model, entry] : stats.per_model) per_model.set(model, model_stats_json(entry));

  // Remote totals add the non-streamed and streamed counters: 100 input tokens and 40 streamed
  // input tokens give a `total_input_tokens` of 140.
  uint64_t remote_total_input =
      saturating_add(stats.remote_input_tokens, stats.remote_stream_input_tokens);
  uint64_t remote_total_output =
      saturating_add(stats.remote_output_tokens, stats.remote_stream_output_tokens);
  JsonObject remote{
      {"bypass_requests", stats.remote_bypass_requests},
      {"input_tokens", stats.remote_input_tokens},
      {"output_tokens", stats.remote_output_tokens},
      {"requests", stats.remote_requests},
      {"stream_input_tokens", stats.remote_stream_input_tokens},
      {"stream_mid_errors", stats.stream_mid_errors},
      {"stream_output_tokens", stats.remote_stream_output_tokens},
      {"stream_requests", stats.remote_stream_requests},
      {"total_input_tokens", remote_total_input},
      {"total_output_tokens", remote_total_output},
      {"total_tokens", saturating_add(remote_total_input, remote_total_output)},
  };
  // The local-model total sums all four token counters: non-streamed input and output, then
  // streamed input and output.
  JsonObject llm{
      {"input_tokens", stats.llm_input_tokens},
      {"output_tokens", stats.llm_output_tokens},
      {"requests", stats.llm_requests},
      {"stream_input_tokens", stats.llm_stream_input_tokens},
      {"stream_output_tokens", stats.llm_stream_output_tokens},
      {"stream_requests", stats.llm_stream_requests},
      {"total_tokens",
       saturating_add(
           saturating_add(stats.llm_input_tokens, stats.llm_output_tokens),
           saturating_add(stats.llm_stream_input_tokens, stats.llm_stream_output_tokens))},
  };
  JsonObject local{
      {"input_tokens_estimated", stats.local_input_tokens_estimated},
      {"requests", stats.local_requests},
  };
  return JsonObject{
      {"image_pipeline_enabled", config.image_pipeline.enabled},
      {"llm", std::move(llm)},
      {"local", std::move(local)},
      {"local_llm", http::display_url(config.llm.endpoint)},
      {"per_model", std::move(per_model)},
      {"remote", std::move(remote)},
      {"requests_processed", requests_processed},
      {"tool_execution_enabled", config.tool_execution.enabled},
      {"upstream", http::display_url(config.server.upstream_url)},
      {"upstreams", upstreams_json(config.upstreams)},
  };
}

http::Response get_stats(const AppState& state) {
  // The counter is read a moment before the statistics: the two locks are
  // never held together.
  uint64_t requests = state.requests_processed().read([](uint64_t n) { return n; });
  // The whole document is built inside `read`, so every `Stats` field comes from one instant;
  // writers wait while the shared lock is held.
  JsonValue document = state.stats().read(
      [&](const Stats& stats) { return stats_json(requests, stats, state.config()); });
  return json_response(document);
}

}  // namespace tollmark
