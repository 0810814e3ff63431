#include "server/stats.h"

#include <algorithm>

#include "platform/ascii.h"

namespace tollmark {

bool is_rate_limit_header(std::string_view name) {
  auto starts = [name](std::string_view prefix) {
    return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
  };
  return starts("x-ratelimit-") || starts("x-request-limit");
}

bool is_printable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

ModelStats& Stats::model_entry(std::string_view model) {
  auto it = per_model.find(std::string(model));
  if (it == per_model.end()) it = per_model.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

namespace {

// One non-streamed answer: its group's counters and the model's.
void count_answer(ModelStats& entry, uint64_t& requests, uint64_t& input_total,
                  uint64_t& output_total, uint64_t input_tokens, uint64_t output_tokens) {
  requests += 1;
  input_total += input_tokens;
  output_total += output_tokens;
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

}  // namespace

void Stats::record_llm_request(std::string_view model, uint64_t input_tokens,
                               uint64_t output_tokens) {
  count_answer(model_entry(model), llm_requests, llm_input_tokens, llm_output_tokens, input_tokens,
               output_tokens);
}

void Stats::record_remote_request(std::string_view model, uint64_t input_tokens,
                                  uint64_t output_tokens) {
  count_answer(model_entry(model), remote_requests, remote_input_tokens, remote_output_tokens,
               input_tokens, output_tokens);
}

void Stats::record_bypass_request(std::string_view model) {
  remote_bypass_requests += 1;
  model_entry(model).requests += 1;
}

void Stats::record_remote_stream(std::string_view model) {
  remote_stream_requests += 1;
  model_entry(model).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view model) {
  llm_stream_requests += 1;
  model_entry(model).stream_requests += 1;
}

void Stats::record_rate_limits(std::string_view model, const http::Headers& headers) {
  ModelStats& entry = model_entry(model);
  for (const http::Header& header : headers) {
    std::string name = ascii_lowercase(header.name);
    if (!is_rate_limit_header(name) || !is_printable_header_value(header.value)) continue;
    entry.rate_limits[name] = header.value;
  }
}

}  // namespace tollmark
