#pragma once
// Finding, reading and checking the configuration file.

#include <string_view>

#include "config/config.h"
#include "config/config_error.h"
#include "platform/result.h"

namespace tollmark {

// The relative path tried when the given one does not exist.
inline constexpr const char* kDefaultConfigPath = "config/default.yaml";

// Tries, in this order, the given path, config/default.yaml and config.yaml in
// the per-user configuration folder; the first that exists (a folder counts)
// is read by load_config_file, and its outcome, good or bad, is the result.
// When none exists: NotFound naming the given path. Relative paths are taken
// from the working folder; the path is used as given.
Result<Config, ConfigError> load_config(std::string_view path);

// Reads the whole file (FileRead when it cannot be read or is not UTF-8),
// parses it (Parse) and validates it (Validation).
Result<Config, ConfigError> load_config_file(std::string_view path);

// The rules a configuration must meet, tested in a fixed order; the first that
// fails gives Validation with its text.
Result<void, ConfigError> validate_config(const Config& config);

}  // namespace tollmark
