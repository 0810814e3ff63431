/*
 * Table-driven tests of parse_config, which turns YAML text into either a Config or an error whose
 * display text, position and debug form are compared whole. Each ReadCase parses its text and
 * hands the result to a lambda that checks chosen fields. Each FailCase pins the full message. The
 * cases show two readings. A document without any merge key is read leniently, so unquoted numbers
 * and words such as yes fill text and boolean fields. A document holding a "<<" key anywhere is
 * read with strict typing after its merges are applied. Missing sections and missing keys fall
 * back to defaults, and those two kinds of default can differ.
 */
#include "config/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tollmark {
namespace {

using Strings = std::vector<std::string>;

// One document that is expected to parse; check runs only after the parse succeeded and receives
// the finished Config.
struct ReadCase {
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;
};

// SCOPED_TRACE adds the case name to every failure raised inside check, because the lambdas carry
// no name of their own; ASSERT_TRUE returns before *r is dereferenced on a failed parse and prints
// the parser's message.
void expect_reads(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  auto r = parse_config(c.yaml);
  ASSERT_TRUE(r.ok()) << r.error().display();
  c.check(*r);
}

// One document that is expected to fail, together with the exact text its error must display.
struct FailCase {
  const char* name;
  const char* yaml;
  const char* display;  // the whole message, position included
};

// Compares the display text in full, so a changed wording and a shifted line or column both fail
// the case; the name is streamed onto each assertion instead of a trace.
void expect_fails(const FailCase& c) {
  auto r = parse_config(c.yaml);
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error().display(), c.display) << c.name;
}

// Every spelling of an empty or null root must equal a default-constructed Config, including a
// lone document marker, an explicit end marker, and a comment plus directive before the marker.
TEST(ParseConfig, EmptyDocumentsTakeEverySectionDefault) {
  const ReadCase cases[] = {
      {"empty mapping", "{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"document marker only", "---\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"tilde root", "~\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"null root", "null", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"explicit document end", "--- {}\n...\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"version directive", "# head\n%YAML 1.2\n---\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
  };
  for (const auto& c : cases) expect_reads(c);
  // These two lists are checked by value because their defaults depend on whether their section
  // appears; with no sections they take the section defaults shown here.
  const Config defaults = *parse_config("{}");
  EXPECT_EQ(defaults.tool_execution.require_confirmation_for, (Strings{"rm"}));
  EXPECT_EQ(defaults.routing.fast_local_intents, (Strings{"SHELL", "META"}));
}

// Each section has three states: absent takes the Config{} member, present with some keys fills
// the rest from per-key defaults, and present with a null value counts as absent; for
// tool_execution the list is {"rm"} when missing but empty once written as {}.
TEST(ParseConfig, PresentSectionsTakeKeyDefaults) {
  const ReadCase cases[] = {
      {"tool_execution as empty mapping", "tool_execution: {}\n",
       [](const Config& c) {
         // The per-key default for require_confirmation_for is empty, while the other keys keep
         // the section-default values; the count of allowed commands is checked, not their names.
         EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
         EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
         EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
         EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
         EXPECT_TRUE(c.tool_execution.enabled);
       }},
      {"tool_execution with nothing after it", "tool_execution:\n",
       [](const Config& c) { EXPECT_EQ(c.tool_execution, ToolExecutionConfig{}); }},
      {"tool_execution giving only enabled", "tool_execution:\n  enabled: false\n",
       [](const Config& c) {
         // Giving any one key is enough to switch the section to key defaults, so the list is
         // empty here as well.
         EXPECT_FALSE(c.tool_execution.enabled);
         EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
       }},
      {"tool_execution missing", "server: {}\n",
       [](const Config& c) {
         // A missing section keeps its section default even when other sections are present.
         EXPECT_EQ(c.tool_execution.require_confirmation_for, (Strings{"rm"}));
       }},
      {"llm with nothing after it", "llm:\n",
       [](const Config& c) { EXPECT_EQ(c.llm, LlmConfig::section_default()); }},
      {"empty fast_local_intents list", "routing:\n  fast_local_intents: []\n",
       [](const Config& c) { EXPECT_TRUE(c.routing.fast_local_intents.empty()); }},
      {"fast_local_intents with nothing after it", "routing:\n  fast_local_intents:\n",
       [](const Config& c) { EXPECT_TRUE(c.routing.fast_local_intents.empty()); }},
      {"routing without fast_local_intents", "routing:\n  confidence_threshold: 0.5\n",
       [](const Config& c) {
         // For fast_local_intents the key default matches the section default, and only an empty
         // list or a null value clears it; 0.5 is exactly representable, so == on the float holds.
         EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
         EXPECT_EQ(c.routing.confidence_threshold, 0.5f);
       }},
      {"a given list replaces the default whole",
       "image_pipeline:\n  allowed_extensions: [.tiff]\n",
       [](const Config& c) { EXPECT_EQ(c.image_pipeline.allowed_extensions, (Strings{".tiff"})); }},
      {"upstream with name and url only", "upstreams:\n  - name: a\n    url: https://a/v1\n",
       [](const Config& c) {
         // The fields after name and url are the optional api key, the optional user agent and the
         // model list, all left unset or empty when not written.
         ASSERT_EQ(c.upstreams.size(), 1u);
         EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"a", "https://a/v1", {}, {}, {}}));
       }},
      {"upstream with an empty key", "upstreams:\n  - {name: a, url: u, api_key: ''}\n",
       [](const Config& c) { EXPECT_EQ(c.upstreams[0].api_key, ""); }},
      {"upstreams with nothing after it", "upstreams:\n",
       [](const Config& c) { EXPECT_TRUE(c.upstreams.empty()); }},
      {"upstreams keep the order of the file",
       "upstreams:\n  - {name: b, url: u1, models: [m1, m2]}\n  - {name: a, url: u2}\n",
       [](const Config& c) {
         // Entries stay in file order, b before a, and are not sorted by name; models come through
         // as written.
         ASSERT_EQ(c.upstreams.size(), 2u);
         EXPECT_EQ(c.upstreams[0].name, "b");
         EXPECT_EQ(c.upstreams[0].models, (Strings{"m1", "m2"}));
         EXPECT_EQ(c.upstreams[1].name, "a");
       }},
  };
  for (const auto& c : cases) expect_reads(c);
}

TEST(ParseConfig, FirstReadingTakesScalarsBroadly) {
  // Under the lenient reading a text field takes a plain scalar's source text as it stands (8080,
  // 123, ~, or empty for nothing). Booleans accept yes, y, On, ON, n and OFF. Integers accept 0x,
  // 0o and 0b prefixes and a leading plus, so 0o17 gives 15 and 0b101 gives 5. Each unsigned field
  // takes its type's full range.
  const ReadCase cases[] = {
      {"unquoted number as text", "server:\n  bind: 8080\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "8080"); }},
      {"model 123", "llm:\n  model: 123\n", [](const Config& c) { EXPECT_EQ(c.llm.model, "123"); }},
      {"tilde as text", "logging:\n  level: ~\n",
       [](const Config& c) { EXPECT_EQ(c.logging.level, "~"); }},
      {"empty value as empty text", "server:\n  bind:\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, ""); }},
      {"tagged text", "server:\n  bind: !!str 1.2.3.4:80\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "1.2.3.4:80"); }},
      {"folded text", "server:\n  bind: >-\n    127.0.0.1:\n    9000\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "127.0.0.1: 9000"); }},
      {"yes", "server:\n  sanitize_tools: yes\n",
       [](const Config& c) { EXPECT_TRUE(c.server.sanitize_tools); }},
      {"On", "server:\n  sanitize_tools: On\n",
       [](const Config& c) { EXPECT_TRUE(c.server.sanitize_tools); }},
      {"ON", "server:\n  sanitize_tools: ON\n",
       [](const Config& c) { EXPECT_TRUE(c.server.sanitize_tools); }},
      {"y", "server:\n  sanitize_tools: y\n",
       [](const Config& c) { EXPECT_TRUE(c.server.sanitize_tools); }},
      {"n", "cache:\n  enabled: n\n", [](const Config& c) { EXPECT_FALSE(c.cache.enabled); }},
      {"OFF", "cache:\n  enabled: OFF\n", [](const Config& c) { EXPECT_FALSE(c.cache.enabled); }},
      {"hexadecimal", "server:\n  upstream_timeout_secs: 0x3c\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 60u); }},
      {"plus sign", "server:\n  upstream_timeout_secs: +60\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 60u); }},
      {"octal", "server:\n  upstream_timeout_secs: 0o17\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 15u); }},
      {"binary", "server:\n  upstream_timeout_secs: 0b101\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 5u); }},
      {"largest u64", "llm:\n  max_context: 18446744073709551615\n",
       [](const Config& c) { EXPECT_EQ(c.llm.max_context, std::numeric_limits<uint64_t>::max()); }},
      {"jpeg_quality 255 fits u8", "image_pipeline:\n  jpeg_quality: 255\n",
       [](const Config& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 255u); }},
      {"largest u32", "llm:\n  top_k: 4294967295\n",
       [](const Config& c) { EXPECT_EQ(c.llm.top_k, 4294967295u); }},
      {"float from an integer", "routing:\n  confidence_threshold: 1\n",
       [](const Config& c) { EXPECT_EQ(c.routing.confidence_threshold, 1.0f); }},
      {"float nan", "routing:\n  confidence_threshold: .nan\n",
       [](const Config& c) { EXPECT_TRUE(std::isnan(c.routing.confidence_threshold)); }},
      {"float -.Inf", "llm:\n  temperature: -.Inf\n",
       [](const Config& c) {
         // Float fields accept .nan and signed infinities; 1e-400 underflows to 0.0 rather than
         // failing, and 0.92 is compared after rounding to float because the field holds single
         // precision.
         EXPECT_EQ(c.llm.temperature, -std::numeric_limits<float>::infinity());
       }},
      {"float exponent", "llm:\n  top_p: 5e-1\n",
       [](const Config& c) { EXPECT_EQ(c.llm.top_p, 0.5f); }},
      {"float too small to hold", "llm:\n  top_p: 1e-400\n",
       [](const Config& c) { EXPECT_EQ(c.llm.top_p, 0.0f); }},
      {"float rounded to single precision", "cache:\n  similarity_threshold: 0.92\n",
       [](const Config& c) { EXPECT_EQ(c.cache.similarity_threshold, 0.92f); }},
  };
  for (const auto& c : cases) expect_reads(c);
}

// logging.file is optional text. An empty value, ~ and the spellings null, Null and NULL leave it
// unset. Quoting keeps the words, so '' gives a present empty string and "null" gives the text
// null. The mixed spelling nULL is not a null word and stays text.
TEST(ParseConfig, OptionalTextsTellNothingFromEmpty) {
  struct Case {
    const char* value;
    std::optional<std::string> file;
  } cases[] = {
      {"", std::nullopt},
      {"~", std::nullopt},
      {"null", std::nullopt},
      {"Null", std::nullopt},
      {"NULL", std::nullopt},
      {"\"null\"", "null"},
      {"''", ""},
      {"nULL", "nULL"},
      {"app.log", "app.log"},
  };
  for (const auto& c : cases) {
    // Splices each value after the key, e.g. '' becomes "logging:\n  file: ''\n", which must yield
    // a present empty string.
    const std::string yaml = std::string("logging:\n  file: ") + c.value + "\n";
    auto r = parse_config(yaml);
    // Prints the built document with the error, so a failing value can be told apart inside the
    // loop.
    ASSERT_TRUE(r.ok()) << yaml << r.error().display();
    EXPECT_EQ(r->logging.file, c.file) << yaml;
  }
}

// Field names match only exactly as written: quoting makes no difference, capitals do. Keys the
// Config does not know are passed over with their whole value at any depth. Anchors and aliases
// resolve wherever they appear, and a leading byte-order mark is dropped.
TEST(ParseConfig, KeysMatchExactlyAndUnknownKeysAreSkipped) {
  const ReadCase cases[] = {
      {"unknown keys at every level",
       "extra: [1, {a: b}]\nserver:\n  bind: x:1\n  colour: blue\n  nested: {deep: [1, 2]}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
      {"capitalised section is unknown", "Server:\n  bind: x:1\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "127.0.0.1:8080"); }},
      {"quoted key matches", "server:\n  \"bind\": x:1\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
      {"repeated keys inside a skipped value are not looked at",
       "extra:\n  a: 1\n  a: 2\nserver: {bind: x:1}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
      {"aliased list under an unknown key",
       "shared:\n  models: &models [m1, m2]\nupstreams:\n  - {name: a, url: u1, models: *models}\n"
       "  - {name: b, url: u2, models: *models}\n",
       [](const Config& c) {
         // The anchored list sits under a key that is otherwise skipped, yet both entries still
         // receive it through their aliases.
         ASSERT_EQ(c.upstreams.size(), 2u);
         EXPECT_EQ(c.upstreams[0].models, (Strings{"m1", "m2"}));
         EXPECT_EQ(c.upstreams[1].models, (Strings{"m1", "m2"}));
       }},
      {"aliases for a section, an entry and a scalar",
       "x: [&srv {bind: 'h:1'}, &up {name: n, url: u}, &s SHELL]\nserver: *srv\nupstreams: [*up]\n"
       "routing: {fast_local_intents: [*s, META]}\n",
       [](const Config& c) {
         // One anchored sequence supplies a whole section, a whole upstream entry and one list
         // item, with the scalar alias filling the first intent.
         EXPECT_EQ(c.server.bind, "h:1");
         EXPECT_EQ(c.upstreams.at(0).name, "n");
         EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
       }},
      {"byte-order mark", "\xEF\xBB\xBFserver:\n  bind: x:1\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
  };
  for (const auto& c : cases) expect_reads(c);
}

// A merge key anywhere in the document selects the strict reading. Keys written in a mapping win
// over merged ones, and in a merge list the later mapping wins. The cases marked as second reading
// add an unused "x: {<<: {}}" only to force this path.
TEST(ParseConfig, MergeKeysGoToTheSecondReading) {
  const ReadCase cases[] = {
      {"upstream entry built from an anchored mapping",
       "base: &base {url: https://b/v1, models: [m1]}\nupstreams:\n  - <<: *base\n    name: one\n",
       [](const Config& c) {
         // url and models come from the anchored base and name from the entry itself; the api key
         // and user agent stay unset.
         ASSERT_EQ(c.upstreams.size(), 1u);
         EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"one", "https://b/v1", {}, {}, {"m1"}}));
       }},
      {"own keys win over merged ones",
       "defaults: &d {bind: 'a:1', upstream_timeout_secs: 5}\nserver:\n  <<: *d\n  bind: 'b:2'\n",
       [](const Config& c) {
         // bind written in server overrides the merged 'a:1', while the timeout, written only in
         // the merged mapping, still arrives.
         EXPECT_EQ(c.server.bind, "b:2");
         EXPECT_EQ(c.server.upstream_timeout_secs, 5u);
       }},
      {"the last mapping of a merge list wins",
       "a: &a {upstream_timeout_secs: 300}\nb: &b {upstream_timeout_secs: 600}\n"
       "server:\n  <<: [*a, *b]\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, 600u); }},
      {"a quoted merge key merges", "d: &d {bind: 'a:1'}\nserver:\n  '<<': *d\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "a:1"); }},
      {"merging reaches one level",
       "c: &c {url: https://c/v1, models: [m]}\n"
       "upstreams:\n  - &b {<<: *c, name: b}\n  - {<<: *b, name: a, url: https://a/v1}\n",
       [](const Config& c) {
         // Entry b is both an upstream and the anchor that entry a merges.
         ASSERT_EQ(c.upstreams.size(), 2u);
         // Where B stands, C's keys reach it ...
         EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"b", "https://c/v1", {}, {}, {"m"}}));
         // ... but A receives B's own keys only.
         EXPECT_EQ(c.upstreams[1], (UpstreamConfig{"a", "https://a/v1", {}, {}, {}}));
       }},
      {"a merge inside a skipped value has no effect",
       "extra:\n  <<: {a: 1}\nserver:\n  bind: 'x:1'\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
      {"null section in the second reading", "x: {<<: {}}\nserver: ~\n",
       [](const Config& c) { EXPECT_EQ(c.server, ServerConfig{}); }},
      {"null models in the second reading",
       "x: {<<: {}}\nupstreams:\n  - {name: a, url: u, models: ~}\n",
       [](const Config& c) { EXPECT_TRUE(c.upstreams.at(0).models.empty()); }},
      {"quoted texts and true words in the second reading",
       "x: {<<: {}}\nserver:\n  bind: '8080'\n  sanitize_tools: TRUE\ncache:\n  enabled: False\n"
       "upstreams:\n  - {name: a, url: u, models: ['3.5']}\n",
       [](const Config& c) {
         // In the strict reading quoting decides the type, so '8080' and '3.5' stay texts, while
         // TRUE and False are accepted as booleans, unlike yes in the failing cases.
         EXPECT_EQ(c.server.bind, "8080");
         EXPECT_TRUE(c.server.sanitize_tools);
         EXPECT_FALSE(c.cache.enabled);
         EXPECT_EQ(c.upstreams.at(0).models, (Strings{"3.5"}));
       }},
      {"both defaults of require_confirmation_for in the second reading",
       "x: {<<: {}}\ntool_execution: {}\n",
       [](const Config& c) { EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty()); }},
      {"section default in the second reading", "x: {<<: {}}\n",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"numbers in the second reading",
       "x: {<<: {}}\nserver: {upstream_timeout_secs: 0x3c}\nrouting: {confidence_threshold: 1}\n"
       "llm: {temperature: -.inf}\n",
       [](const Config& c) {
         // Hexadecimal integers, an integer given for a float and a lowercase -.inf read the same
         // as in the lenient reading.
         EXPECT_EQ(c.server.upstream_timeout_secs, 60u);
         EXPECT_EQ(c.routing.confidence_threshold, 1.0f);
         EXPECT_EQ(c.llm.temperature, -std::numeric_limits<float>::infinity());
       }},
      {"a tagged value reads as what it marks", "x: {<<: {}}\nserver: !cfg {bind: !!str 'h:1'}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "h:1"); }},
      {"merged values are merged in their turn", "d: &d {server: {<<: {bind: 'm:1'}}}\n<<: *d\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "m:1"); }},
  };
  // The tagged case shows tags on a section and on a scalar being ignored; the last case shows a
  // root merge bringing in a section whose own merge is then applied.
  for (const auto& c : cases) expect_reads(c);
}

TEST(ParseConfig, DocumentsThatFitNeitherReadingFail) {
  // Failure texts name the path to the bad value first: section.key, list indexes in brackets, and
  // nothing at the root. Then comes the kind: invalid type with what was found, invalid value for
  // an integer outside the field type's bounds, or a missing or duplicate field. So 060 and 60.0
  // count as floating point and 1_000 and '60' as strings, while -1 is an integer out of range.
  const FailCase cases[] = {
      {"empty text", "", "the text holds no YAML document"},
      {"comments only", "# nothing\n\n   # here\n", "the text holds no YAML document"},
      {"two documents", "server: {}\n---\nllm: {}\n",
       "the text holds more than one YAML document at line 2 column 1"},
      {"root sequence", "- a\n", "invalid type: sequence, expected struct Config"},
      {"root quoted scalar", "'text'\n", "invalid type: string \"text\", expected struct Config"},
      {"root plain scalar", "text\n", "invalid type: string \"text\", expected struct Config"},
      {"section as a sequence", "server: ['127.0.0.1:8080']\n",
       "server: invalid type: sequence, expected struct ServerConfig"},
      {"section as a scalar", "logging: info\n",
       "logging: invalid type: string \"info\", expected struct LoggingConfig"},
      {"quoted true", "server:\n  sanitize_tools: \"true\"\n",
       "server.sanitize_tools: invalid type: string \"true\", expected a boolean"},
      {"leading zero", "server:\n  upstream_timeout_secs: 060\n",
       "server.upstream_timeout_secs: invalid type: floating point `060`, expected an integer "
       "from 0 to 18446744073709551615"},
      {"negative integer", "server:\n  upstream_timeout_secs: -1\n",
       "server.upstream_timeout_secs: invalid value: integer `-1`, expected an integer from 0 to "
       "18446744073709551615"},
      {"float for an integer", "server:\n  upstream_timeout_secs: 60.0\n",
       "server.upstream_timeout_secs: invalid type: floating point `60.0`, expected an integer "
       "from 0 to 18446744073709551615"},
      {"underscores", "server:\n  upstream_timeout_secs: 1_000\n",
       "server.upstream_timeout_secs: invalid type: string \"1_000\", expected an integer from 0 "
       "to 18446744073709551615"},
      {"quoted number", "server:\n  upstream_timeout_secs: '60'\n",
       "server.upstream_timeout_secs: invalid type: string \"60\", expected an integer from 0 to "
       "18446744073709551615"},
      {"beyond u8", "image_pipeline:\n  jpeg_quality: 256\n",
       "image_pipeline.jpeg_quality: invalid value: integer `256`, expected an integer from 0 to "
       "255"},
      {"beyond u32", "llm:\n  top_k: 4294967296\n",
       "llm.top_k: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"text for a float", "routing:\n  confidence_threshold: high\n",
       "routing.confidence_threshold: invalid type: string \"high\", expected a number"},
      {"sequence for a text", "server:\n  bind: [a]\n",
       "server.bind: invalid type: sequence, expected a string"},
      {"mapping in a list of texts", "routing:\n  fast_local_intents: [SHELL, {a: b}]\n",
       "routing.fast_local_intents[1]: invalid type: mapping, expected a string"},
      {"scalar for a list", "routing:\n  fast_local_intents: SHELL\n",
       "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence of "
       "strings"},
      {"scalar for upstreams", "upstreams: none\n",
       "upstreams: invalid type: string \"none\", expected a sequence of struct UpstreamConfig"},
      {"upstream without name or url", "upstreams:\n  - models: [m]\n",
       "upstreams[0]: missing field `name`"},
      {"upstream without url", "upstreams:\n  - {name: a, url: u}\n  - name: b\n    models: [m]\n",
       "upstreams[1]: missing field `url`"},
      {"upstream entry as a scalar", "upstreams:\n  - a\n",
       "upstreams[0]: invalid type: string \"a\", expected struct UpstreamConfig"},
      {"bind as a number in the second reading", "x: {<<: {}}\nserver:\n  bind: 8080\n",
       "server.bind: invalid type: integer `8080`, expected a string"},
      {"yes in the second reading", "x: {<<: {}}\nserver:\n  sanitize_tools: yes\n",
       "server.sanitize_tools: invalid type: string \"yes\", expected a boolean"},
      {"unquoted float model in the second reading",
       "x: {<<: {}}\nupstreams:\n  - {name: a, url: u, models: [3.5]}\n",
       "upstreams[0].models[0]: invalid type: floating point `3.5`, expected a string"},
      {"tilde for a text in the second reading", "x: {<<: {}}\nlogging:\n  level: ~\n",
       "logging.level: invalid type: null, expected a string"},
      {"number key in the second reading", "1: x\nserver: [a]\n",
       "invalid type: integer `1`, expected field identifier"},
      {"tagged key repeating a field", "server:\n  !!str bind: a\n  bind: b\n",
       "server: duplicate field `bind`"},
  };
  // A missing field is reported at the first entry lacking it, index 1 when entry 0 is complete;
  // the tagged repeated key is told as a duplicate field without a position, unlike the plain
  // repeated keys in the next test.
  for (const auto& c : cases) expect_fails(c);
}

TEST(ParseConfig, RepeatedKeysFailWithTheirPosition) {
  // The position is that of the second occurrence, counted from 1. Quoting one copy does not hide
  // the repeat, a repeated unknown key inside a known section still fails, and the strict reading
  // reports it the same way with the enclosing section as prefix.
  const FailCase cases[] = {
      {"section twice", "server: {}\nllm: {}\nserver: {}\n",
       "duplicate key \"server\" at line 3 column 1"},
      {"key twice in a section", "server:\n  bind: a\n  bind: b\n",
       "server: duplicate key \"bind\" at line 3 column 3"},
      {"one of them quoted", "server:\n  bind: a\n  'bind': b\n",
       "server: duplicate key \"bind\" at line 3 column 3"},
      {"unknown key twice", "server:\n  x: 1\n  x: 1\n",
       "server: duplicate key \"x\" at line 3 column 3"},
      {"twice in a merged document", "x: {<<: {}}\nllm:\n  model: a\n  model: b\n",
       "llm: duplicate key \"model\" at line 4 column 3"},
  };
  for (const auto& c : cases) expect_fails(c);
}

TEST(ParseConfig, MergeFailuresCarryTheirTexts) {
  // Merge errors carry no path or position; every scalar value, including an empty one, gives the
  // same text, and a tag on the merged value or on a list item is refused.
  const FailCase cases[] = {
      {"null merge value", "server:\n  <<:\n",
       "expected a mapping or list of mappings for merging, but found scalar"},
      {"number merge value", "server:\n  <<: 5\n",
       "expected a mapping or list of mappings for merging, but found scalar"},
      {"text merge value", "server:\n  <<: text\n",
       "expected a mapping or list of mappings for merging, but found scalar"},
      {"tagged merge value", "server:\n  <<: !t {bind: a}\n", "unexpected tagged value in merge"},
      {"number in a merge list", "server:\n  <<: [{bind: 'a:1'}, 5]\n",
       "expected a mapping for merging, but found scalar"},
      {"nested list in a merge list", "server:\n  <<: [[], {bind: 'a:1'}]\n",
       "expected a mapping for merging, but found sequence"},
      {"tagged item in a merge list", "server:\n  <<: [!t {}]\n",
       "unexpected tagged value in merge"},
      // Taken from the last to the first: the last bad item is the one told.
      {"several bad items", "server:\n  <<: [[], 5]\n",
       "expected a mapping for merging, but found scalar"},
  };
  for (const auto& c : cases) expect_fails(c);
}

TEST(ParseConfig, SyntaxErrorsCarryLibyamlTextsAndPositions) {
  // Syntax failures carry the scanner or parser problem, with line and column counted from 1,
  // followed after ", while" by the construct that was open and where it began. Alias failures
  // name the alias for an undefined anchor, an anchor given later in the file, or an alias inside
  // the node its own anchor names.
  const FailCase cases[] = {
      {"bad indentation", "server:\n  bind: x\n bad: 1\n",
       "did not find expected key at line 3 column 2, while parsing a block mapping at line 1 "
       "column 1"},
      {"mapping value inside a plain scalar", "server: a: b\n",
       "mapping values are not allowed in this context at line 1 column 10"},
      {"malformed directive", "# head\n\n%YAML 1\n--- {}\n",
       "did not find expected digit or '.' character at line 3 column 8, while scanning a %YAML "
       "directive at line 3 column 1"},
      {"indented directive", "  %YAML 1.2\n--- {}\n",
       "found character that cannot start any token at line 1 column 3, while scanning for the "
       "next token at line 1 column 3"},
      {"unsupported version", "%YAML 2.0\n--- {}\n",
       "found incompatible YAML document at line 1 column 1"},
      {"control character", "server:\n  bind: a\x01\n",
       "control characters are not allowed at line 2 column 10"},
      {"undefined alias", "server: *srv\n",
       "alias \"*srv\" names no anchor given earlier at line 1 column 9"},
      {"alias before its anchor", "server: *s\nx: &s {}\n",
       "alias \"*s\" names no anchor given earlier at line 1 column 9"},
      {"alias inside its own node", "x: &a [1, *a]\n",
       "alias \"*a\" is used inside the node its anchor names at line 1 column 11"},
  };
  for (const auto& c : cases) expect_fails(c);
}

TEST(ParseConfig, ErrorPositionsAreCountedFromOneAfterAByteOrderMark) {
  // The three-byte byte-order mark is not counted, so the column is 10, the same as for this text
  // without the mark.
  auto r = parse_config("\xEF\xBB\xBFserver: a: b\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "mapping values are not allowed in this context at line 1 column 10");
  // mark() exposes the position on its own as a line and column pair.
  ASSERT_TRUE(r.error().mark().has_value());
  EXPECT_EQ(*r.error().mark(), (YamlMark{1, 10}));
  // debug() gives a structured form naming the error kind, here Scanner, with the bare problem
  // text and the same position.
  EXPECT_EQ(r.error().debug(),
            R"(Syntax { kind: Scanner, problem: "mapping values are not allowed in this context", )"
            R"(line: 1, column: 10 })");
}

}  // namespace
}  // namespace tollmark
