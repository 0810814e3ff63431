#include "server/usage_scanner.h"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "json/json_read.h"
#include "platform/log/log.h"
#include "server/log_text.h"
#include "server/service_call.h"

namespace tollmark {
namespace {

// A count is taken only when it is written as a non-negative integer that fits
// in 64 bits: the reader keeps exactly those as unsigned ("-0", "12.0" and
// "1e3" are floats).
std::optional<uint64_t> token_count(const JsonObject& usage, std::string_view key) {
  const JsonValue* value = usage.find(key);
  if (value == nullptr || value->kind() != JsonValue::Kind::Unsigned) return std::nullopt;
  return value->as_unsigned();
}

}  // namespace

std::optional<StreamUsage> usage_of_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  // Nearly every line of a stream is a delta without usage, and reading each
  // one whole was a large part of the relay's work per chunk. A member named "usage"
  // is written either as those letters or with at least one of them as a
  // \u escape; a line with neither cannot hold one.
  if (payload.find("usage") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto usage = json_member_from_json(payload, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  auto completion = token_count(usage->as_object(), "completion_tokens");
  auto prompt = token_count(usage->as_object(), "prompt_tokens");
  if (!completion || !prompt) return std::nullopt;
  if (*prompt == 0 && *completion == 0) return std::nullopt;
  return StreamUsage{*prompt, *completion};
}

// Works as if each chunk were appended to the pending line and the complete
// lines taken off the front, without copying the chunk when nothing is pending.
void SseUsageReader::feed(std::string_view chunk, std::vector<StreamUsage>& found) {
  auto scan = [&found](std::string_view line) {
    // A line this long cannot have been kept whole had it come in pieces.
    if (line.size() > kMaxPendingLine) return;
    if (auto usage = usage_of_line(line)) found.push_back(*usage);
  };
  std::size_t start = 0;
  if (dropping_ || !buffer_.empty()) {
    std::size_t feed_at = chunk.find('\n');
    if (feed_at == std::string_view::npos) {
      if (dropping_) return;
      buffer_.append(chunk);
      if (buffer_.size() > kMaxPendingLine) {
        buffer_.clear();
        dropping_ = true;
      }
      return;
    }
    if (!dropping_) {
      buffer_.append(chunk.substr(0, feed_at));
      scan(buffer_);
    }
    buffer_.clear();
    dropping_ = false;
    start = feed_at + 1;
  }
  for (std::size_t feed_at; (feed_at = chunk.find('\n', start)) != std::string_view::npos;
       start = feed_at + 1) {
    scan(chunk.substr(start, feed_at - start));
  }
  std::string_view rest = chunk.substr(start);
  if (rest.size() <= kMaxPendingLine) {
    buffer_.assign(rest);
  } else {
    buffer_.clear();
    dropping_ = true;
  }
}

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

void UsageScanner::count(const StreamUsage& usage) {
  stats_->write([&](Stats& stats) {
    stats.record_stream_tokens(model_, local_, usage.prompt_tokens, usage.completion_tokens);
  });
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
  if (!*item) {
    log::info(kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", shown_model_,
              elapsed_seconds(), bytes_);
    finished_ = true;
    co_return http::Chunk{http::Chunk::Kind::End, {}};
  }
  std::string data = std::move(**item);
  bytes_ += data.size();
  found_.clear();
  reader_.feed(data, found_);
  for (const StreamUsage& usage : found_) count(usage);
  co_return http::Chunk{http::Chunk::Kind::Data, std::move(data)};
}

}  // namespace tollmark
