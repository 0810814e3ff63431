#pragma once
// The usage that a whole answer of a chat service reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark {

struct Usage {
  uint64_t input = 0;   // "usage"."prompt_tokens"
  uint64_t output = 0;  // "usage"."completion_tokens"
};

// The usage that a whole answer body reports; nullopt when the body is not one
// JSON value. A count that is not a non-negative integer without fraction or
// exponent that fits in 64 bits counts 0.
std::optional<Usage> whole_answer_usage(std::string_view body);

}  // namespace tollmark
