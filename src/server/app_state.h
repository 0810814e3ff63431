#pragma once
// The state every request handler shares: the configuration, the Pipeline, the
// one HTTP client for every outgoing call, and the two counters. Everything
// but the counters is read-only once start-up is done; each counter sits
// behind its own reader-writer lock, shared by every copy of the state. The
// client serves every worker context: a request goes out on the multi handle
// and pool of the worker whose coroutine sends it.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "config/config.h"
#include "error/proxy_error.h"
#include "pipeline/pipeline.h"
#include "platform/http/client/http_client.h"
#include "platform/result.h"
#include "server/locked.h"
#include "server/stats.h"

namespace tollmark {

// The shared client's settings for a configuration: the total time-out covers
// a whole answer body, so it also bounds a streamed answer.
http::ClientSettings shared_client_settings(const Config& config);

class AppState {
 public:
  // Builds the Pipeline from a copy of the configuration and the shared
  // client, and starts both counters at zero. Every failure is case Config.
  // `contexts` are the event loop's worker contexts, the first of them first.
  static Result<AppState, ProxyError> create(Config config,
                                             const std::vector<boost::asio::io_context*>& contexts);
  // A state served by one context.
  static Result<AppState, ProxyError> create(Config config, boost::asio::io_context& io);

  // A copy for another holder: its own configuration and a Pipeline rebuilt
  // from another copy of it, the same client and the same two counters.
  Result<AppState, ProxyError> clone() const;

  const Config& config() const { return config_; }
  const Pipeline& pipeline() const { return pipeline_; }
  const http::HttpClient& client() const { return client_; }
  Locked<uint64_t>& requests_processed() const { return *requests_processed_; }
  Locked<Stats>& stats() const { return *stats_; }
  // The same counters, for a streamed body that outlives its handler.
  std::shared_ptr<Locked<Stats>> shared_stats() const { return stats_; }

 private:
  AppState(Config config, Pipeline pipeline, http::HttpClient client,
           std::shared_ptr<Locked<uint64_t>> requests_processed,
           std::shared_ptr<Locked<Stats>> stats, std::vector<boost::asio::io_context*> contexts)
      : config_(std::move(config)),
        pipeline_(std::move(pipeline)),
        client_(std::move(client)),
        requests_processed_(std::move(requests_processed)),
        stats_(std::move(stats)),
        contexts_(std::move(contexts)) {}

  Config config_;
  Pipeline pipeline_;
  http::HttpClient client_;
  std::shared_ptr<Locked<uint64_t>> requests_processed_;
  std::shared_ptr<Locked<Stats>> stats_;
  std::vector<boost::asio::io_context*> contexts_;  // where the clients of copies are built
};

}  // namespace tollmark
