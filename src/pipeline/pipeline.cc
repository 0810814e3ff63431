/*
 * Builds a Pipeline from a Config: it copies the local model and routing fields into their
 * settings structs, then creates an HTTP client whose total time-out is the model's time-out, then
 * stores the image, tool and compression configs and the whole config.
 */
#include "pipeline/pipeline.h"

#include "platform/duration.h"

namespace tollmark {

Result<Pipeline, ProxyError> Pipeline::create(
    Config config, const std::vector<boost::asio::io_context*>& contexts) {
  LocalModelSettings local{
      .endpoint = config.llm.endpoint,
      .model = config.llm.model,
      .max_context = config.llm.max_context,
      .timeout_secs = config.llm.timeout_secs,
      .temperature = config.llm.temperature,
      .top_p = config.llm.top_p,
      .top_k = config.llm.top_k,
      .repeat_penalty = config.llm.repeat_penalty,
  };

  http::ClientSettings settings;
  settings.total_timeout = saturating_seconds(config.llm.timeout_secs);
  auto client = http::HttpClient::create(contexts, settings);
  // A client that cannot be built is reported as a configuration validation error carrying the
  // client's own error text.
  if (!client) return err(ProxyError::config(ConfigError::validation(client.error())));

  // The private constructor needs the client, so the client is built before any field is assigned.
  Pipeline pipeline(std::move(*client));
  pipeline.local_model_ = std::move(local);
  pipeline.routing_ = RoutingSettings{
      .local_only_intents = config.routing.local_only_intents,
      .remote_only_intents = config.routing.remote_only_intents,
      .fast_local_intents = config.routing.fast_local_intents,
      .confidence_threshold = config.routing.confidence_threshold,
      .uncertain_fallback_to_remote = config.routing.uncertain_fallback_to_remote,
  };
  pipeline.image_ = config.image_pipeline;
  pipeline.tools_ = config.tool_execution;
  pipeline.text_compression_ = config.text_compression;
  // Moved last, after every field above has been read from `config`.
  pipeline.config_ = std::move(config);
  return pipeline;
}

}  // namespace tollmark
