#pragma once
// The configuration records. Every record is a plain value: copying a Config
// copies everything it holds. A default-constructed section holds the key
// defaults (what a section that is present but lacks a key gets); the static
// section_default() gives what a section that is missing altogether gets. The
// two differ only in tool_execution.require_confirmation_for. A
// default-constructed Config holds every section default.
//
// Keys marked "held only" are read, validated and copied but used by nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollmark {

// Fresh lists, members in a fixed order, built whenever a default needs them.
std::vector<std::string> default_allowed_commands();     // 11 commands
std::vector<std::string> default_allowed_extensions();   // 6 image extensions
std::vector<std::string> default_ignored_directories();  // 6 folder names
std::vector<std::string> default_fast_local_intents();   // "SHELL", "META"

// The remote endpoint for every model that no upstream lists.
inline constexpr const char* kDefaultUpstreamUrl = "https://api.openai.com/v1";

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = kDefaultUpstreamUrl;
  uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;  // held only

  static ServerConfig section_default() { return {}; }
  bool operator==(const ServerConfig&) const = default;
};

// The local model server.
struct LlmConfig {
  std::string endpoint = "http://localhost:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  uint64_t max_context = 8192;
  float temperature = 0.1f;     // held only
  float top_p = 0.9f;           // held only
  uint32_t top_k = 40;          // held only
  float repeat_penalty = 1.1f;  // held only
  uint64_t timeout_secs = 30;

  static LlmConfig section_default() { return {}; }
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;   // held only
  std::vector<std::string> remote_only_intents;  // held only
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;  // held only

  static RoutingConfig section_default() { return {}; }
  bool operator==(const RoutingConfig&) const = default;
};

// Every key is held only.
struct TextCompressionConfig {
  uint64_t max_files_in_listing = 20;
  uint64_t max_lines_per_file = 50;
  uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  static TextCompressionConfig section_default() { return {}; }
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  uint32_t max_dimension = 1024;
  uint8_t jpeg_quality = 75;
  bool strip_metadata = true;                                                    // held only
  std::string ocr_engine = "tesseract";                                          // held only
  float ocr_fallback_threshold = 0.3f;                                           // held only
  uint32_t vision_caption_max_tokens = 128;                                      // held only
  bool drop_decorative = true;                                                   // held only
  std::vector<std::string> allowed_extensions = default_allowed_extensions();    // held only
  std::vector<std::string> ignored_directories = default_ignored_directories();  // held only

  static ImagePipelineConfig section_default() { return {}; }
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();  // held only
  uint64_t command_timeout_sec = 30;                                       // held only
  uint64_t max_output_bytes = 65536;                                       // held only
  // Held only. Empty when the section is given without it, ["rm"] when the
  // whole section is missing.
  std::vector<std::string> require_confirmation_for;

  static ToolExecutionConfig section_default();
  bool operator==(const ToolExecutionConfig&) const = default;
};

// Every key is held only.
struct CacheConfig {
  bool enabled = true;
  uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/tollmark";

  static CacheConfig section_default() { return {}; }
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";  // held only
  std::optional<std::string> file;
  bool include_request_id = true;  // held only

  static LoggingConfig section_default() { return {}; }
  bool operator==(const LoggingConfig&) const = default;
};

// One remote OpenAI-style service. `name` and `url` have no default: the
// readers refuse an entry that lacks either.
struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;

  bool operator==(const UpstreamConfig&) const = default;
};

struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing = RoutingConfig::section_default();
  TextCompressionConfig text_compression = TextCompressionConfig::section_default();
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache = CacheConfig::section_default();
  LoggingConfig logging = LoggingConfig::section_default();
  std::vector<UpstreamConfig> upstreams;  // in the order of the file

  bool operator==(const Config&) const = default;
};

}  // namespace tollmark
