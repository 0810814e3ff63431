#pragma once
// Usage counters kept in memory for the life of the process: local-model and
// remote requests and tokens, streamed and not, and the same per model with the
// last rate-limit headers each model's upstream answered with.
//
// The recorder operations take no lock themselves: the caller holds the write
// lock of the shared `Locked<Stats>` around one group of calls. Every counter
// is written through them, so that none wraps: each stops at 2^64-1.
//
// Model names come from clients, so what `per_model` holds is bounded: a name
// longer than any real model's gets no entry, and once the map holds
// kModelEntryLimit entries, or kPerModelByteLimit bytes of model names and
// rate-limit headers, a new name (or a new rate-limit header) gets none. The
// global counters count every request whatever its name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "platform/http/http_types.h"

namespace tollmark {

inline constexpr std::size_t kModelNameLimit = 256;
inline constexpr std::size_t kModelEntryLimit = 1000;
inline constexpr std::size_t kPerModelByteLimit = 256 * 1024;

// Whether a header is one of the rate-limit headers ("x-ratelimit-*",
// "x-request-limit*", in any letter case) that are counted and passed on.
bool is_rate_limit_header(std::string_view name);

// a + b, or 2^64-1 when the sum does not fit.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

struct ModelStats {
  std::map<std::string, std::string> rate_limits;  // header name -> last value
  uint64_t requests = 0;                           // non-streamed
  uint64_t input_tokens = 0;                       // streamed and not
  uint64_t output_tokens = 0;
  uint64_t stream_requests = 0;
};

struct Stats {
  std::map<std::string, ModelStats, std::less<>> per_model;  // keyed by exact model name
  uint64_t local_requests = 0;                               // never written
  uint64_t local_input_tokens_estimated = 0;                 // never written
  uint64_t remote_requests = 0;
  uint64_t remote_input_tokens = 0;
  uint64_t remote_output_tokens = 0;
  uint64_t remote_stream_requests = 0;
  uint64_t remote_stream_input_tokens = 0;
  uint64_t remote_stream_output_tokens = 0;
  uint64_t remote_bypass_requests = 0;
  uint64_t stream_mid_errors = 0;  // local and remote streams alike
  uint64_t llm_stream_requests = 0;
  uint64_t llm_stream_input_tokens = 0;
  uint64_t llm_stream_output_tokens = 0;
  uint64_t llm_requests = 0;
  uint64_t llm_input_tokens = 0;
  uint64_t llm_output_tokens = 0;

  // The entry of `model`, created empty on first use; nothing when the name
  // gets no entry of its own (see the bounds above).
  ModelStats* model_entry(std::string_view model);

  void record_llm_request(std::string_view model, uint64_t input_tokens, uint64_t output_tokens);
  void record_remote_request(std::string_view model, uint64_t input_tokens, uint64_t output_tokens);
  // Counts the request only; a bypassed request's tokens are added with
  // `record_bypass_tokens`.
  void record_bypass_request(std::string_view model);
  void record_bypass_tokens(std::string_view model, uint64_t input_tokens, uint64_t output_tokens);
  void record_remote_stream(std::string_view model);
  void record_llm_stream(std::string_view model);
  // The usage that a streamed answer reported: to the local model's stream
  // counters or the remote ones, and to the model's entry.
  void record_stream_tokens(std::string_view model, bool local, uint64_t input_tokens,
                            uint64_t output_tokens);
  void record_stream_mid_error();

  // Keeps the last value of every "x-ratelimit-*" and "x-request-limit*"
  // header whose value is tabs and printable ASCII, taking the headers of an
  // answer in the order they came.
  void record_rate_limits(std::string_view model, const http::Headers& headers);

 private:
  // Bytes of model names and rate-limit names and values held in `per_model`.
  std::size_t per_model_bytes_ = 0;
};

}  // namespace tollmark
