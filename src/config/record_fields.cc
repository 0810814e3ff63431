/*
 * Lists, for each configuration record, its keys in document order, each with a typed pointer to
 * the member it fills. Also builds the path and message texts that both readings put in their
 * errors. Each call returns a fresh list pointing into the record it is given, so the list is
 * valid only while that record lives and stays in place. RecordMapper matches keys against these
 * strings, keeps seen flags by list index, and tests UpstreamConfig's first two entries by
 * position. Paths grow through key_path and item_path, and at_path prefixes a message with its
 * path.
 */
#include "config/record_fields.h"

#include <limits>

namespace tollmark::config_fields {

// The keys are string literals, so the views in each Field stay valid. The member's type picks its
// Target alternative and so its read_into overload, which decides what the reading accepts.
std::vector<Field> fields(Config& c) {
  return {{"server", &c.server},
          {"llm", &c.llm},
          {"routing", &c.routing},
          {"text_compression", &c.text_compression},
          {"image_pipeline", &c.image_pipeline},
          {"tool_execution", &c.tool_execution},
          {"cache", &c.cache},
          {"logging", &c.logging},
          {"upstreams", &c.upstreams}};
}

std::vector<Field> fields(ServerConfig& c) {
  return {{"bind", &c.bind},
          {"upstream_url", &c.upstream_url},
          {"upstream_timeout_secs", &c.upstream_timeout_secs},
          {"sanitize_tools", &c.sanitize_tools}};
}

std::vector<Field> fields(LlmConfig& c) {
  return {{"endpoint", &c.endpoint},
          {"model", &c.model},
          {"max_context", &c.max_context},
          {"temperature", &c.temperature},
          {"top_p", &c.top_p},
          {"top_k", &c.top_k},
          {"repeat_penalty", &c.repeat_penalty},
          {"timeout_secs", &c.timeout_secs}};
}

std::vector<Field> fields(RoutingConfig& c) {
  return {{"local_only_intents", &c.local_only_intents},
          {"remote_only_intents", &c.remote_only_intents},
          {"fast_local_intents", &c.fast_local_intents},
          {"confidence_threshold", &c.confidence_threshold},
          {"uncertain_fallback_to_remote", &c.uncertain_fallback_to_remote}};
}

std::vector<Field> fields(TextCompressionConfig& c) {
  return {{"max_files_in_listing", &c.max_files_in_listing},
          {"max_lines_per_file", &c.max_lines_per_file},
          {"max_diff_hunks", &c.max_diff_hunks},
          {"include_file_sizes", &c.include_file_sizes},
          {"include_timestamps", &c.include_timestamps}};
}

std::vector<Field> fields(ImagePipelineConfig& c) {
  return {{"enabled", &c.enabled},
          {"max_dimension", &c.max_dimension},
          {"jpeg_quality", &c.jpeg_quality},
          {"strip_metadata", &c.strip_metadata},
          {"ocr_engine", &c.ocr_engine},
          {"ocr_fallback_threshold", &c.ocr_fallback_threshold},
          {"vision_caption_max_tokens", &c.vision_caption_max_tokens},
          {"drop_decorative", &c.drop_decorative},
          {"allowed_extensions", &c.allowed_extensions},
          {"ignored_directories", &c.ignored_directories}};
}

std::vector<Field> fields(ToolExecutionConfig& c) {
  return {{"enabled", &c.enabled},
          {"allowed_commands", &c.allowed_commands},
          {"command_timeout_sec", &c.command_timeout_sec},
          {"max_output_bytes", &c.max_output_bytes},
          {"require_confirmation_for", &c.require_confirmation_for}};
}

std::vector<Field> fields(CacheConfig& c) {
  return {{"enabled", &c.enabled},
          {"ttl_minutes", &c.ttl_minutes},
          {"similarity_threshold", &c.similarity_threshold},
          {"image_hash_cache", &c.image_hash_cache},
          {"cache_dir", &c.cache_dir}};
}

std::vector<Field> fields(LoggingConfig& c) {
  return {{"level", &c.level},
          {"format", &c.format},
          {"file", &c.file},
          {"include_request_id", &c.include_request_id}};
}

// name and url first: the mapper relies on their places.
std::vector<Field> fields(UpstreamConfig& c) {
  // read_mapping tests seen[0] and seen[1] and names them "name" and "url". Any other field placed
  // first would have its absence reported under the wrong key.
  return {{"name", &c.name},
          {"url", &c.url},
          {"api_key", &c.api_key},
          {"user_agent", &c.user_agent},
          {"models", &c.models}};
}

// For 8 bits, (1 << 8) - 1 gives 255, so the text is "an integer from 0 to 255". For 32 bits it
// gives 4294967295. 64 bits is taken apart from the rest because shifting 1 by 64 is undefined.
std::string expect_unsigned(unsigned bits) {
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return "an integer from 0 to " + std::to_string(max);
}

// The root path is empty, so a top-level key gets no leading dot: ("", "server") gives "server"
// and ("server", "bind") gives "server.bind".
std::string key_path(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

// ("upstreams", 0) gives "upstreams[0]", and key_path on that gives "upstreams[0].url".
std::string item_path(const std::string& path, std::size_t index) {
  std::string out = path;
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// An error at the root is never prefixed with ": ".
std::string at_path(const std::string& path, std::string_view message) {
  if (path.empty()) return std::string(message);
  std::string out = path;
  out += ": ";
  out += message;
  return out;
}

// At "server.bind", the found text "sequence" and the expected text "a string" give "server.bind:
// invalid type: sequence, expected a string". The found text comes from each reading's own
// describe.
std::string invalid_type_text(const std::string& path, std::string_view found,
                              std::string_view expected) {
  return at_path(path,
                 "invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

std::string invalid_value_text(const std::string& path, std::string_view found,
                               std::string_view expected) {
  return at_path(path,
                 "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// The key goes in backticks, e.g. "upstreams[0]: missing field `url`".
std::string missing_field_text(const std::string& path, std::string_view key) {
  return at_path(path, "missing field `" + std::string(key) + "`");
}

std::string duplicate_field_text(const std::string& path, std::string_view key) {
  return at_path(path, "duplicate field `" + std::string(key) + "`");
}

}  // namespace tollmark::config_fields
