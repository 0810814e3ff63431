/*
 * Builds the state shared by request handlers. It holds a Pipeline made from the configuration,
 * one HTTP client over every worker context, and two counters behind shared pointers. A clone
 * rebuilds only the Pipeline and keeps the same client and counters, so every copy counts into the
 * same totals.
 */
#include "server/app_state.h"

#include <chrono>

#include "platform/duration.h"

namespace tollmark {

http::ClientSettings shared_client_settings(const Config& config) {
  http::ClientSettings settings;
  settings.total_timeout = saturating_seconds(config.server.upstream_timeout_secs);
  // Only the total time-out comes from the configuration; the connect, idle, keep-alive and
  // redirect limits are fixed.
  settings.connect_timeout = std::chrono::seconds(10);
  settings.idle_connection_timeout = std::chrono::seconds(30);
  settings.tcp_keepalive = std::chrono::seconds(15);
  settings.max_redirects = 10;
  return settings;
}

Result<AppState, ProxyError> AppState::create(Config config, boost::asio::io_context& io) {
  return create(std::move(config), std::vector<boost::asio::io_context*>{&io});
}

Result<AppState, ProxyError> AppState::create(
    Config config, const std::vector<boost::asio::io_context*>& contexts) {
  auto pipeline = Pipeline::create(config, contexts);
  // Pipeline errors pass through as they are; a client failure is wrapped as a configuration
  // validation error.
  if (!pipeline) return err(std::move(pipeline).error());
  auto client = http::HttpClient::create(contexts, shared_client_settings(config));
  if (!client) return err(ProxyError::config(ConfigError::validation(std::move(client).error())));

  // The request counter starts at 0 and Stats at its default.
  AppState state(std::move(config), std::move(*pipeline), std::move(*client),
                 std::make_shared<Locked<uint64_t>>(0), std::make_shared<Locked<Stats>>(),
                 contexts);
  return state;
}

Result<AppState, ProxyError> AppState::clone() const {
  auto pipeline = Pipeline::create(config_, contexts_);
  if (!pipeline) return err(std::move(pipeline).error());
  // The configuration is copied here, while the client and both counters are shared with this
  // state.
  return AppState(config_, std::move(*pipeline), client_, requests_processed_, stats_, contexts_);
}

}  // namespace tollmark
