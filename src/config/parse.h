#pragma once
// Reading the text of a configuration file into a Config.

#include <string_view>

#include "config/config.h"
#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark {

// The text is UTF-8; a leading byte-order mark is skipped. A document without
// merge keys is read by the broad rules first (yes/no booleans, unquoted
// numbers as texts); when that fails, or when the document has a "<<" key
// anywhere, the strict typed reading with merges decides, and its error is the
// one returned. Keys that no record names are ignored; a key given twice in a
// mapping, a value that does not fit its key and an upstream entry without
// name or url are errors. Nothing is guessed or repaired.
Result<Config, YamlError> parse_config(std::string_view text);

}  // namespace tollmark
