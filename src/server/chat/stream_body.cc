/*
 * Relays a streamed chat answer chunk by chunk while counting its token usage: each call to `next`
 * pulls one chunk from the owned response, feeds its text to the SSE reader and records every
 * usage found for this model, local or remote. The first end or error sets `finished_` and
 * `final_kind_`, so later calls repeat that outcome without touching the response again. A read
 * that failed because the client left ends the body as an error without a log line or counter; any
 * other failed read is logged and counted as a mid-stream error; a clean end logs the bytes
 * relayed and the time taken.
 */
#include "server/chat/stream_body.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "server/chat/log_text.h"
#include "server/chat/service_call.h"

namespace tollmark {

// The clock starts when the scanner is made, so every elapsed time in its log lines counts all
// waits for chunks since then.
UsageScanner::UsageScanner(http::ClientResponse inner, std::shared_ptr<Locked<Stats>> stats,
                           std::string model, bool local)
    : model_(std::move(model)),
      shown_model_(log_text(model_, kLogNameLimit)),
      started_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      stats_(std::move(stats)),
      local_(local) {}

float UsageScanner::elapsed_seconds() const {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - started_).count();
}

void UsageScanner::count(const Usage& usage) {
  stats_->write(
      [&](Stats& stats) { stats.record_stream_tokens(model_, local_, usage.input, usage.output); });
}

boost::asio::awaitable<http::Chunk> UsageScanner::next() {
  if (finished_) co_return http::Chunk{final_kind_, {}};
  auto item = co_await inner_.next_chunk();
  if (!item && client_left(co_await boost::asio::this_coro::cancellation_state)) {
    // The client went away and the server cancelled the wait: the answer is
    // dropped, not failed, so nothing is logged or counted for it.
    finished_ = true;
    final_kind_ = http::Chunk::Kind::Error;
    co_return http::Chunk{http::Chunk::Kind::Error, item.error().text()};
  }
  if (!item) {
    const http::HttpClientError& error = item.error();
    log::error(kServerTarget,
               "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               shown_model_, elapsed_seconds(), bytes_, error.is_connect(), error.is_timeout(),
               log_text(error_chain(error), kLogTextLimit));
    stats_->write([](Stats& stats) { stats.record_stream_mid_error(); });
    finished_ = true;
    final_kind_ = http::Chunk::Kind::Error;
    co_return http::Chunk{http::Chunk::Kind::Error, error.text()};
  }
  // An empty chunk from `next_chunk` is the answer's normal end, not a failure.
  if (!*item) {
    log::info(kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", shown_model_,
              elapsed_seconds(), bytes_);
    finished_ = true;
    co_return http::Chunk{http::Chunk::Kind::End, {}};
  }
  std::string data = std::move(**item);
  bytes_ += data.size();
  // Cleared before each feed so that only the usages found in this chunk are counted; the vector
  // keeps its capacity between chunks.
  found_.clear();
  reader_.feed(data, found_);
  for (const Usage& usage : found_) count(usage);
  co_return http::Chunk{http::Chunk::Kind::Data, std::move(data)};
}

}  // namespace tollmark
