#include "server/whole_answer.h"

#include "json/json_read.h"

namespace tollmark {
namespace {

// A count of the usage object: a non-negative integer as written, else 0.
uint64_t usage_count(const JsonObject& usage, std::string_view key) {
  const JsonValue* value = usage.find(key);
  if (value == nullptr || value->kind() != JsonValue::Kind::Unsigned) return 0;
  return value->as_unsigned();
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
  usage.input = usage_count(*counts, "prompt_tokens");
  usage.output = usage_count(*counts, "completion_tokens");
  return usage;
}

}  // namespace tollmark
