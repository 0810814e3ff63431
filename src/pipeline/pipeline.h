#pragma once
// The request-processing settings: copies of what the local model call, the
// routing, the image and tool features and text compression are configured
// with, and an HTTP client of its own bounded by the local model's time-out.
// It is built at start-up and again for the router's copy of the state.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/proxy_error.h"
#include "platform/http/client/http_client.h"
#include "platform/result.h"

namespace tollmark {

struct LocalModelSettings {
  std::string endpoint;
  std::string model;
  uint64_t max_context = 0;
  uint64_t timeout_secs = 0;
  float temperature = 0;
  float top_p = 0;
  uint32_t top_k = 0;
  float repeat_penalty = 0;
};

struct RoutingSettings {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents;
  float confidence_threshold = 0;
  bool uncertain_fallback_to_remote = false;
};

class Pipeline {
 public:
  // Fails (case Config, a Validation with the client's text) only when the
  // HTTP client cannot be built.
  // The client serves `contexts`, as the shared one does.
  static Result<Pipeline, ProxyError> create(Config config,
                                             const std::vector<boost::asio::io_context*>& contexts);

  const Config& config() const { return config_; }
  const LocalModelSettings& local_model() const { return local_model_; }
  const RoutingSettings& routing() const { return routing_; }
  const ImagePipelineConfig& image() const { return image_; }
  const ToolExecutionConfig& tools() const { return tools_; }
  const TextCompressionConfig& text_compression() const { return text_compression_; }
  const http::HttpClient& llm_client() const { return llm_client_; }

 private:
  explicit Pipeline(http::HttpClient client) : llm_client_(std::move(client)) {}

  Config config_;
  LocalModelSettings local_model_;
  RoutingSettings routing_;
  ImagePipelineConfig image_;
  ToolExecutionConfig tools_;
  TextCompressionConfig text_compression_;
  http::HttpClient llm_client_;
};

}  // namespace tollmark
