#include "server/chat/answer.h"

#include "json/json_read.h"
#include "platform/ascii.h"
#include "server/stats.h"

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

// The statistics keep only the rate-limit headers; these go to the client alone.
bool is_retry_hint_header(std::string_view name) {
  return iequals(name, "retry-after") || iequals(name, "retry-after-ms");
}

}  // namespace

std::optional<Usage> whole_answer_usage(std::string_view body) {
  // Only the usage is kept: building the whole answer as a tree cost more than
  // the rest of the relay's own work on it.
  auto found = json_member_from_json(body, "usage");
  if (!found) return std::nullopt;
  Usage usage;
  const JsonObject* counts = found->if_object();
  if (counts == nullptr) return usage;
  usage.input = token_count(*counts, "prompt_tokens").value_or(0);
  usage.output = token_count(*counts, "completion_tokens").value_or(0);
  return usage;
}

std::optional<Usage> usage_of_line(std::string_view line) {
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
  return Usage{*prompt, *completion};
}

// Works as if each chunk were appended to the pending line and the complete
// lines taken off the front, without copying the chunk when nothing is pending.
void SseUsageReader::feed(std::string_view chunk, std::vector<Usage>& found) {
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

void copy_rate_limit_headers(const http::Headers& answer, http::Headers& out) {
  for (const http::Header& header : answer) {
    if ((is_rate_limit_header(header.name) || is_retry_hint_header(header.name)) &&
        http::is_printable_header_value(header.value))
      out.push_back(header);
  }
}

const std::string* request_id(const http::Headers& answer) {
  const std::string* value = http::find_header(answer, "x-request-id");
  return value != nullptr && http::is_control_free_header_value(*value) ? value : nullptr;
}

}  // namespace tollmark
