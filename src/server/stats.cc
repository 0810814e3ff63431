/*
 * Implements the recorders of `Stats`. Each recorder adds to one group's global counters and, when
 * `model_entry` gives an entry, to that model's counters, always through `saturating_add`.
 * `model_entry` is the one place where per-model entries are created, and it enforces the bounds
 * on name length, entry count and bytes. `record_rate_limits` draws on the same byte budget.
 * Callers hold the write lock of `Locked<Stats>` around these calls.
 */
#include "server/stats.h"

#include <algorithm>

#include "platform/ascii.h"

namespace tollmark {

// Compares the prefix case-insensitively without copying. "X-RateLimit-Remaining" and
// "x-request-limit" match, while "x-ratelimit", one character shorter than its prefix, does not.
bool is_rate_limit_header(std::string_view name) {
  auto starts = [name](std::string_view prefix) {
    return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
  };
  return starts("x-ratelimit-") || starts("x-request-limit");
}

namespace {

void add(uint64_t& counter, uint64_t n) {
  counter = saturating_add(counter, n);
}

void add_tokens(ModelStats* entry, uint64_t input_tokens, uint64_t output_tokens) {
  if (entry == nullptr) return;
  add(entry->input_tokens, input_tokens);
  add(entry->output_tokens, output_tokens);
}

// One non-streamed answer: its group's counters and the model's.
void count_answer(ModelStats* entry, uint64_t& requests, uint64_t& input_total,
                  uint64_t& output_total, uint64_t input_tokens, uint64_t output_tokens) {
  add(requests, 1);
  add(input_total, input_tokens);
  add(output_total, output_tokens);
  if (entry != nullptr) add(entry->requests, 1);
  add_tokens(entry, input_tokens, output_tokens);
}

}  // namespace

// Looks the name up first, so an existing entry is still returned once the bounds are full. A new
// name is refused when it is longer than kModelNameLimit, when kModelEntryLimit entries exist, or
// when its bytes would take the total past kPerModelByteLimit. With 262140 bytes held, a 5-byte
// name is refused (262145 > 262144) and a 4-byte name fits.
ModelStats* Stats::model_entry(std::string_view model) {
  auto it = per_model.find(model);
  if (it != per_model.end()) return &it->second;
  if (model.size() > kModelNameLimit || per_model.size() >= kModelEntryLimit ||
      per_model_bytes_ + model.size() > kPerModelByteLimit) {
    return nullptr;
  }
  per_model_bytes_ += model.size();
  return &per_model.emplace(std::string(model), ModelStats{}).first->second;
}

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
  add(remote_bypass_requests, 1);
  if (ModelStats* entry = model_entry(model)) add(entry->requests, 1);
}

// Adds to the non-streamed remote token totals but not to `remote_requests`; the request itself
// was counted only in `remote_bypass_requests`.
void Stats::record_bypass_tokens(std::string_view model, uint64_t input_tokens,
                                 uint64_t output_tokens) {
  add(remote_input_tokens, input_tokens);
  add(remote_output_tokens, output_tokens);
  add_tokens(model_entry(model), input_tokens, output_tokens);
}

void Stats::record_remote_stream(std::string_view model) {
  add(remote_stream_requests, 1);
  if (ModelStats* entry = model_entry(model)) add(entry->stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view model) {
  add(llm_stream_requests, 1);
  if (ModelStats* entry = model_entry(model)) add(entry->stream_requests, 1);
}

void Stats::record_stream_tokens(std::string_view model, bool local, uint64_t input_tokens,
                                 uint64_t output_tokens) {
  add(local ? llm_stream_input_tokens : remote_stream_input_tokens, input_tokens);
  add(local ? llm_stream_output_tokens : remote_stream_output_tokens, output_tokens);
  add_tokens(model_entry(model), input_tokens, output_tokens);
}

void Stats::record_stream_mid_error() {
  add(stream_mid_errors, 1);
}

void Stats::record_rate_limits(std::string_view model, const http::Headers& headers) {
  ModelStats* entry = model_entry(model);
  if (entry == nullptr) return;
  for (const http::Header& header : headers) {
    // Lowercasing first makes the map key case-insensitive: "X-RateLimit-Limit" followed by
    // "x-ratelimit-limit" leave one key, which holds the later value.
    std::string name = ascii_lowercase(header.name);
    if (!is_rate_limit_header(name) || !http::is_printable_header_value(header.value)) continue;
    auto it = entry->rate_limits.find(name);
    // An upstream decides these names and values: they count against the
    // same bound as the model names, and one that does not fit keeps what was
    // there before.
    const std::size_t held = it == entry->rate_limits.end() ? 0 : name.size() + it->second.size();
    const std::size_t wanted = name.size() + header.value.size();
    // A replacement gives back its old bytes before the check. With 100 bytes held, a 10-byte name
    // and a 20-byte value replaced by a 30-byte value count as 100 - 30 + 40 = 110.
    // `per_model_bytes_` already includes `held`, so the subtraction cannot go below zero.
    if (per_model_bytes_ - held + wanted > kPerModelByteLimit) continue;
    per_model_bytes_ = per_model_bytes_ - held + wanted;
    if (it == entry->rate_limits.end()) {
      entry->rate_limits.emplace(std::move(name), header.value);
    } else {
      it->second = header.value;
    }
  }
}

}  // namespace tollmark
