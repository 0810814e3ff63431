/*
 * Finds a configuration file among candidate paths, reads its bytes, checks that they are UTF-8,
 * parses them and validates the result. Each failure becomes a ConfigError of the matching kind.
 * load_config picks the path and load_config_file does the work on that one path. validate_config
 * runs last, and only on a configuration that parsed. Only the fallback candidates are logged.
 */
#include "config/load.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "config/parse.h"
#include "platform/debug_text.h"
#include "platform/log/log.h"
#include "platform/user_folder.h"
#include "platform/utf8.h"

namespace tollmark {
namespace {

constexpr std::string_view kLogTarget = "tollmark::config";

// Whether the system gives the path's metadata, following links. A path that
// cannot be looked at for any reason counts as absent.
bool exists(const std::string& path) {
  // The error_code overload keeps failures from throwing. Because of it, an unreadable path counts
  // as absent and a folder counts as present.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

Result<std::string, IoError> read_whole_file(const std::string& path) {
  // errno is cleared so that a failure that leaves errno at 0 is reported as EIO rather than as
  // code 0.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return err(IoError::from_os(errno != 0 ? errno : EIO));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    // A full buffer may be followed by more bytes. A short read is either the end of the file or
    // an error, and ferror tells the two apart.
    if (n == sizeof buffer) continue;
    if (std::ferror(file)) {
      // errno is taken before fclose, which may change it.
      const int code = errno != 0 ? errno : EIO;
      std::fclose(file);
      return err(IoError::from_os(code));
    }
    break;  // the end of the file
  }
  std::fclose(file);
  return bytes;
}

Result<Config, ConfigError> load_candidate(const std::string& path, std::string_view log_line) {
  // The path is logged in its debug_quote form after the given prefix.
  log::info(kLogTarget, "{}{}", log_line, debug_quote(path));
  return load_config_file(path);
}

}  // namespace

Result<Config, ConfigError> load_config(std::string_view path) {
  const std::string given(path);
  // The given path is not logged. Once it exists, its failure is returned and no other candidate
  // is tried.
  if (exists(given)) return load_config_file(given);

  if (exists(kDefaultConfigPath)) {
    return load_candidate(kDefaultConfigPath, "Using default configuration from: ");
  }

  // The step is skipped when no per-user folder is known.
  if (auto folder = user_config_folder("com", "tollmark", "tollmark")) {
    std::string candidate = *folder;
    candidate += kPathSeparator;
    candidate += "config.yaml";
    if (exists(candidate)) return load_candidate(candidate, "Using user configuration from: ");
  }

  // Only the given path is named, not the fallbacks that were tried.
  return err(ConfigError::not_found("Configuration file not found: " + debug_quote(given) +
                                    ". Create one from config/default.yaml"));
}

Result<Config, ConfigError> load_config_file(std::string_view path) {
  auto bytes = read_whole_file(std::string(path));
  if (!bytes) return err(ConfigError::file_read(std::move(bytes.error())));
  // This check comes before parsing, so bytes that are not UTF-8 give FileRead with InvalidData
  // rather than Parse.
  if (!is_valid_utf8(*bytes)) {
    return err(ConfigError::file_read(
        IoError::simple("InvalidData", "stream did not contain valid UTF-8")));
  }
  auto config = parse_config(*bytes);
  if (!config) return err(ConfigError::parse(std::move(config.error())));
  // The validation error is already a ConfigError and is passed on unchanged.
  if (auto valid = validate_config(*config); !valid) return err(std::move(valid.error()));
  return std::move(*config);
}

Result<void, ConfigError> validate_config(const Config& c) {
  if (c.server.bind.empty()) return err(ConfigError::validation("server.bind must not be empty"));
  if (c.llm.endpoint.empty()) return err(ConfigError::validation("llm.endpoint must not be empty"));
  // Written so that NaN fails too.
  const float threshold = c.routing.confidence_threshold;
  if (!(threshold >= 0.0f && threshold <= 1.0f)) {
    return err(ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (c.image_pipeline.max_dimension == 0) {
    return err(ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  }
  // 0 and 101 fail, 1 and 100 pass.
  if (c.image_pipeline.jpeg_quality == 0 || c.image_pipeline.jpeg_quality > 100) {
    return err(ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  // One set of models across all entries; each entry's url is tested before
  // its own models and after every earlier entry's.
  std::unordered_set<std::string_view> models;
  for (const UpstreamConfig& upstream : c.upstreams) {
    if (upstream.url.empty()) {
      // The entry is named by its name, not by its index, e.g. "upstreams[local] url must not be
      // empty".
      return err(ConfigError::validation("upstreams[" + upstream.name + "] url must not be empty"));
    }
    for (const std::string& model : upstream.models) {
      // The set is shared, so a model listed twice within a single entry fails just as one listed
      // under two entries does.
      if (!models.insert(model).second) {
        return err(ConfigError::validation("upstreams: model '" + model +
                                           "' is mapped to multiple upstreams"));
      }
    }
  }
  return {};
}

}  // namespace tollmark
