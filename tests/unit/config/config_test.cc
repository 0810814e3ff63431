/*
 * Pins Config's defaults and copy behaviour: the value of every field in a default-constructed
 * Config, that each section's default-constructed struct equals its section_default() except for
 * tool execution's confirmation list, that the default_* list helpers hand back their full lists
 * each time, and that copying a Config copies its vectors and optionals rather than sharing them.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace tollmark {
namespace {

using Strings = std::vector<std::string>;

// Floats are compared with EXPECT_EQ on the same float literals, so exact equality holds as long
// as the default is written with that literal.
TEST(ConfigDefaults, EverySectionDefaultHoldsItsDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.sanitize_tools);

  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);

  // Both intent lists start empty, so no intent is forced to one side unless configured.
  EXPECT_TRUE(c.routing.local_only_intents.empty());
  EXPECT_TRUE(c.routing.remote_only_intents.empty());
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);

  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50u);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10u);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);

  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
  EXPECT_TRUE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
  EXPECT_TRUE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.image_pipeline.allowed_extensions,
            (Strings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (Strings{"assets", "icons", "images", "img", "static", "public"}));

  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands, (Strings{"ls", "find", "grep", "wc", "cat", "head",
                                                        "tail", "git", "dotnet", "cargo", "npm"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (Strings{"rm"}));

  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 60u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_TRUE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, ".cache/tollmark");

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  // No log file by default: file is an empty optional, not an empty path.
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_TRUE(c.logging.include_request_id);

  // No upstreams are configured by default, so the model-to-upstream rules of validation pass on a
  // default Config.
  EXPECT_TRUE(c.upstreams.empty());
}

// Each struct built with {} is compared with its section_default() by operator==, so any field
// that differs between the two fails here.
TEST(ConfigDefaults, KeyAndSectionDefaultsDifferOnlyInRequireConfirmationFor) {
  EXPECT_EQ(ServerConfig{}, ServerConfig::section_default());
  EXPECT_EQ(LlmConfig{}, LlmConfig::section_default());
  EXPECT_EQ(RoutingConfig{}, RoutingConfig::section_default());
  EXPECT_EQ(TextCompressionConfig{}, TextCompressionConfig::section_default());
  EXPECT_EQ(ImagePipelineConfig{}, ImagePipelineConfig::section_default());
  EXPECT_EQ(CacheConfig{}, CacheConfig::section_default());
  EXPECT_EQ(LoggingConfig{}, LoggingConfig::section_default());

  // Tool execution is the one exception: the default-constructed struct has an empty
  // require_confirmation_for while section_default() lists "rm".
  ToolExecutionConfig key_defaults;
  ToolExecutionConfig section = ToolExecutionConfig::section_default();
  EXPECT_TRUE(key_defaults.require_confirmation_for.empty());
  EXPECT_EQ(section.require_confirmation_for, (Strings{"rm"}));
  // Once that list is cleared the two must be equal, which shows no other field of the section
  // differs.
  section.require_confirmation_for.clear();
  EXPECT_EQ(key_defaults, section);
}

// The caller's copy is cleared, yet a later call still returns all 11 commands, so clearing a
// result does not reach the lists handed out later.
TEST(ConfigDefaults, DefaultListsAreFreshEachTime) {
  Strings first = default_allowed_commands();
  first.clear();
  EXPECT_EQ(default_allowed_commands().size(), 11u);
  EXPECT_EQ(default_allowed_extensions().size(), 6u);
  EXPECT_EQ(default_ignored_directories().size(), 6u);
  EXPECT_EQ(default_fast_local_intents(), (Strings{"SHELL", "META"}));
}

// Copy construction and equality cover the nested vectors and optionals: the copy equals the
// original, and changes made through it must not show in the source.
TEST(ConfigCopy, ACopyIsIndependentOfItsSource) {
  Config original;
  // The upstream entry carries an api_key of "key" and a models list of "m1"; the field left as
  // nullopt is not used here.
  original.upstreams.push_back({"a", "https://a.example/v1", "key", std::nullopt, {"m1"}});
  original.logging.file = "tollmark.log";

  Config copy = original;
  EXPECT_EQ(copy, original);
  // A vector element, an optional's value reached through *, a default intent list and the log
  // file path are each changed on the copy only.
  copy.upstreams[0].models.push_back("m2");
  *copy.upstreams[0].api_key += "-changed";
  copy.routing.fast_local_intents[0] = "DEBUG";
  *copy.logging.file = "other.log";

  // The original still holds every value it had before the copy was changed.
  EXPECT_EQ(original.upstreams[0].models, (Strings{"m1"}));
  EXPECT_EQ(original.upstreams[0].api_key, "key");
  EXPECT_EQ(original.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(original.logging.file, "tollmark.log");
}

}  // namespace
}  // namespace tollmark
