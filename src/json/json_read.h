#pragma once
// Reading generic JSON values from bytes, with the same failure texts, paths
// and positions as the record readers built on the same reader.

#include <string_view>

#include "json/json_read_failure.h"
#include "json/json_value.h"
#include "platform/result.h"

namespace tollmark {

// Reads one generic JSON value; only whitespace may follow it.
Result<JsonValue, JsonReadFailure> json_value_from_json(std::string_view json);

// Reads one generic JSON value as json_value_from_json does, failing where it
// fails, but keeps only the member `key` of a top-level object (the later of
// two with that key): null when the value is no object or has no such member.
// Everything else is checked and dropped, never built.
Result<JsonValue, JsonReadFailure> json_member_from_json(std::string_view json,
                                                         std::string_view key);

}  // namespace tollmark
