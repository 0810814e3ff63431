/*
 * Tests load_config's search order and errors, load_config_file's reading and UTF-8 checks,
 * user_config_folder, and validate_config's rule order. LoadConfigTest gives each test a fresh
 * folder as the working directory, with HOME inside it and XDG_CONFIG_HOME unset, so the relative
 * candidates config/default.yaml and home/.config/tollmark/config.yaml resolve within it; TearDown
 * restores the working directory and environment before removing the folder. Candidates are tried
 * as the given path, then config/default.yaml, then the per-user file, and the first that exists
 * decides even when it fails. The free tests check the shipped default.yaml and validation on
 * in-memory Configs.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "platform/log/log.h"
#include "platform/log/log_setup.h"
#include "platform/user_folder.h"

namespace tollmark {
namespace {

namespace fs = std::filesystem;

// The three files differ only in bind, so bind_of tells which candidate was loaded.
constexpr const char* kValid = "server:\n  bind: 'valid:1'\n";
constexpr const char* kValidDefault = "server:\n  bind: 'default:1'\n";
constexpr const char* kValidUser = "server:\n  bind: 'user:1'\n";

// A temporary working folder with HOME pointed into it and XDG_CONFIG_HOME
// unset; everything is put back afterwards.
class LoadConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX part in place, so the string must be writable and afterwards names
  // the folder it created.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tollmark-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The old working directory is saved before it is changed, so TearDown can return to it.
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    // The environment is saved before it is overwritten; an unset variable leaves its slot empty,
    // and restore_env then unsets it again.
    save_env("HOME", old_home_);
    save_env("XDG_CONFIG_HOME", old_xdg_);
    // HOME points at root_/home, which does not exist until a test writes a per-user file under
    // it.
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }

  // The working directory is restored before root_ is removed, so the process is not left inside a
  // deleted folder.
  void TearDown() override {
    fs::current_path(old_cwd_);
    restore_env("HOME", old_home_);
    restore_env("XDG_CONFIG_HOME", old_xdg_);
    // The error_code overloads keep both calls from throwing when locked.yaml or root_ is already
    // gone.
    std::error_code ec;
    fs::permissions(root_ / "locked.yaml", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // Creates any missing parent folders first; a bare file name has an empty parent, which names no
  // folder, so "." is used in its place.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    // An ofstream opened for output truncates, so writing a file again replaces its bytes.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Folds a result into one string, so a failed expectation prints either the bind that was loaded
  // or the error's debug form.
  std::string bind_of(const Result<Config, ConfigError>& r) {
    return r.ok() ? r->server.bind : "error: " + r.error().debug();
  }

  fs::path root_;

 private:
  // getenv returns null for an unset variable, which leaves the slot empty.
  static void save_env(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  // An empty slot unsets the variable instead of setting it to an empty value.
  static void restore_env(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  fs::path old_cwd_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// With all three candidates present, the given path wins whether it is passed as relative or
// absolute.
TEST_F(LoadConfigTest, TheGivenPathComesFirst) {
  write("mine.yaml", kValid);
  write("config/default.yaml", kValidDefault);
  write("home/.config/tollmark/config.yaml", kValidUser);
  EXPECT_EQ(bind_of(load_config("mine.yaml")), "valid:1");
  EXPECT_EQ(bind_of(load_config((root_ / "mine.yaml").string())), "valid:1");
}

// With only the per-user file it is used; once config/default.yaml exists, it wins over the
// per-user file.
TEST_F(LoadConfigTest, ThenConfigDefaultYamlThenThePerUserFile) {
  write("home/.config/tollmark/config.yaml", kValidUser);
  EXPECT_EQ(bind_of(load_config("tollmark.yaml")), "user:1");
  write("config/default.yaml", kValidDefault);
  EXPECT_EQ(bind_of(load_config("tollmark.yaml")), "default:1");
  // An empty path never exists.
  EXPECT_EQ(bind_of(load_config("")), "default:1");
}

// An absolute XDG_CONFIG_HOME replaces HOME/.config as the folder of the per-user file.
TEST_F(LoadConfigTest, AnAbsoluteXdgConfigHomeTakesThePlaceOfHome) {
  write("home/.config/tollmark/config.yaml", kValidUser);
  write("xdg/tollmark/config.yaml", "server:\n  bind: 'xdg:1'\n");
  setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(bind_of(load_config("tollmark.yaml")), "xdg:1");
  // A relative XDG_CONFIG_HOME is ignored, and the lookup falls back to HOME.
  setenv("XDG_CONFIG_HOME", "xdg", 1);  // relative: not taken
  EXPECT_EQ(bind_of(load_config("tollmark.yaml")), "user:1");
}

// Under HOME the folder is HOME/.config/tollmark, and an absolute XDG_CONFIG_HOME with a trailing
// slash still gives "/x/y/tollmark".
TEST_F(LoadConfigTest, PerUserFolderLookup) {
  EXPECT_EQ(user_config_folder("com", "tollmark", "tollmark"),
            (root_ / "home" / ".config" / "tollmark").string());
  setenv("XDG_CONFIG_HOME", "/x/y/", 1);
  EXPECT_EQ(user_config_folder("com", "tollmark", "tollmark"), "/x/y/tollmark");
  unsetenv("XDG_CONFIG_HOME");
  // HOME that is empty or unset gives no per-user folder at all (nullopt).
  setenv("HOME", "", 1);
  EXPECT_EQ(user_config_folder("com", "tollmark", "tollmark"), std::nullopt);
  unsetenv("HOME");
  EXPECT_EQ(user_config_folder("com", "tollmark", "tollmark"), std::nullopt);
}

// The NotFound message quotes the given path, even when it is empty, and never names the other
// candidates.
TEST_F(LoadConfigTest, NoCandidateGivesNotFoundNamingTheGivenPath) {
  struct Case {
    const char* path;
    const char* display;
    const char* debug;
  } cases[] = {
      {"tollmark.yaml",
       R"(Configuration file not found: "tollmark.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml"))"},
      {"", R"(Configuration file not found: "". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"\". Create one from config/default.yaml"))"},
      {R"(C:\Users\me\tollmark.yaml)",
       R"(Configuration file not found: "C:\\Users\\me\\tollmark.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"C:\\\\Users\\\\me\\\\tollmark.yaml\". Create one from config/default.yaml"))"},
  };
  // The Windows-style path shows how escaping works: its single backslashes are doubled in
  // display() and quadrupled in debug().
  for (const auto& c : cases) {
    auto r = load_config(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
  }
  // A failed per-user lookup is no file as well.
  unsetenv("HOME");
  auto r = load_config("tollmark.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::NotFound);
}

// Both later candidates are valid here, so any error below shows that the earlier candidate was
// not passed over.
TEST_F(LoadConfigTest, TheFirstExistingCandidateDecidesEvenWhenItFails) {
  write("config/default.yaml", kValidDefault);
  write("home/.config/tollmark/config.yaml", kValidUser);

  // An unclosed flow sequence is a Parse error from the given file.
  write("bad.yaml", "server: [\n");
  auto parse = load_config("bad.yaml");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind(), ConfigError::Kind::Parse);

  // A file that parses is then validated, and its empty bind fails as a Validation error.
  write("invalid.yaml", "server:\n  bind: ''\n");
  auto invalid = load_config("invalid.yaml");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().debug(), R"(Validation("server.bind must not be empty"))");

  // A folder exists, so it is chosen; reading it fails with os error 21 and is reported as
  // FileRead.
  fs::create_directory("folder.yaml");
  auto folder = load_config("folder.yaml");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().display(),
            "Failed to read configuration file: Is a directory (os error 21)");
  EXPECT_EQ(folder.error().debug(),
            R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");

  // A broken default file is not passed over for the per-user one.
  write("config/default.yaml", "server:\n  bind: ''\n");
  auto broken_default = load_config("absent.yaml");
  ASSERT_FALSE(broken_default.ok());
  EXPECT_EQ(broken_default.error().kind(), ConfigError::Kind::Validation);
}

// The socket file passes the existence check but cannot be opened as a file; the error carries os
// error 6 with the kind Uncategorized.
TEST_F(LoadConfigTest, FilesThatCannotBeReadGiveFileReadWithTheSystemMessage) {
  // Exists for the metadata test, yet cannot be opened: a Unix socket.
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The relative name binds the socket in the working directory, that is in root_.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "sock.yaml");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = load_config("sock.yaml");
  // The socket is closed only after loading; its file stays in root_ until TearDown removes the
  // folder.
  close(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Failed to read configuration file: No such device or address (os error 6)");
  EXPECT_EQ(
      r.error().debug(),
      R"(FileRead(Os { code: 6, kind: Uncategorized, message: "No such device or address" }))");
}

// Permission bits do not stop root from reading, so the test is skipped for root.
TEST_F(LoadConfigTest, AFileWithoutReadPermissionGivesPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("locked.yaml", kValid);
  // With no permission bits, opening fails with os error 13; TearDown gives the owner full
  // permissions back.
  fs::permissions("locked.yaml", fs::perms::none);
  auto r = load_config("locked.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(),
            R"(FileRead(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))");
}

// Each malformed sequence gives the same InvalidData FileRead error, not a Parse error;
// load_config_file is called directly, so the search order plays no part.
TEST_F(LoadConfigTest, BytesThatAreNotUtf8GiveFileRead) {
  const char* bad[] = {
      "bind: \x80\n",              // a continuation byte alone
      "bind: \xC0\xAF\n",          // overlong
      "bind: \xE0\x80\xAF\n",      // overlong
      "bind: \xED\xA0\x80\n",      // a surrogate
      "bind: \xF4\x90\x80\x80\n",  // beyond U+10FFFF
      "bind: \xF8\x88\x80\x80\x80\n",
      "bind: \xE2\x82",     // cut short at the end
      "bind: \xE2\x82x\n",  // cut short
      "\xFF\xFE{\0}\0",     // UTF-16
  };
  // bad.yaml is rewritten for each case, and truncation removes the bytes of the case before.
  for (const char* bytes : bad) {
    write("bad.yaml", bytes);
    auto r = load_config_file("bad.yaml");
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error().display(),
              "Failed to read configuration file: stream did not contain valid UTF-8");
    EXPECT_EQ(
        r.error().debug(),
        R"(FileRead(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))");
  }
  // Well-formed two-, three- and four-byte sequences, the last being the highest code point, read
  // and come back unchanged.
  write("good.yaml",
        "llm:\n  model: \"caf\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80-\xF4\x8F\xBF\xBF\"\n");
  auto good = load_config_file("good.yaml");
  ASSERT_TRUE(good.ok()) << good.error().debug();
  EXPECT_EQ(good->llm.model, "caf\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80-\xF4\x8F\xBF\xBF");
}

// The UTF-8 byte order mark before the YAML is skipped, and the file reads as if it were absent.
TEST_F(LoadConfigTest, AByteOrderMarkIsSkipped) {
  write("bom.yaml", std::string("\xEF\xBB\xBF") + kValid);
  EXPECT_EQ(bind_of(load_config("bom.yaml")), "valid:1");
}

// rfind(prefix, 0) == 0 is a starts-with test, so every file whose name begins with the prefix is
// read, in directory order.
std::string read_files_starting(const fs::path& folder, const std::string& prefix) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The search resumes one byte after each match, so overlapping matches count: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(LoadConfigTest, ALaterCandidateIsNamedInAnInfoEvent) {
  // NO_COLOR is set before logging is installed; under the common NO_COLOR convention this keeps
  // colour codes out of the searched text.
  setenv("NO_COLOR", "1", 1);
  log::LogSetup setup;
  setup.filter_text = "info";
  setup.file = "events.log";
  auto installed = log::install_logging(std::move(setup));
  ASSERT_TRUE(installed.ok()) << installed.error();

  write("given.yaml", kValid);
  // Loading from the given path writes no event.
  ASSERT_TRUE(load_config("given.yaml").ok());  // the given path: nothing logged
  write("config/default.yaml", kValidDefault);
  ASSERT_TRUE(load_config("absent.yaml").ok());
  // With config/default.yaml removed, the per-user file becomes the first candidate that exists
  // for the third load.
  fs::remove_all("config");
  write("home/.config/tollmark/config.yaml", kValidUser);
  ASSERT_TRUE(load_config("absent.yaml").ok());
  // Logs are flushed before the files are read, so both events are on disk.
  log::flush_logs();

  const std::string lines = read_files_starting(root_, "events.log");
  // Exactly two "Using " events are expected, one per later candidate, and both carry the target
  // tollmark::config.
  EXPECT_EQ(count(lines, "Using "), 2u) << lines;
  EXPECT_EQ(count(lines, "tollmark::config"), 2u) << lines;
  EXPECT_NE(lines.find(R"(Using default configuration from: "config/default.yaml")"),
            std::string::npos)
      << lines;
  const std::string user = (root_ / "home/.config/tollmark/config.yaml").string();
  EXPECT_NE(lines.find("Using user configuration from: \"" + user + "\""), std::string::npos)
      << lines;
}

// TOLLMARK_SOURCE_DIR is joined to the literal at compile time; the shipped file must read and
// equal Config{} field for field.
TEST(ShippedConfig, DefaultYamlLoadsAndHoldsEveryDefault) {
  auto r = load_config_file(TOLLMARK_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(*r, Config{});
}

// Validation: a default configuration with one change, and the text of the
// first rule that fails (none when it passes).
struct RuleCase {
  // change applies one edit to a default Config; text is the first failing rule, or null when
  // validation passes.
  const char* name;
  std::function<void(Config&)> change;
  const char* text;
};

// Rules run in order: bind, endpoint, confidence threshold, max_dimension, jpeg_quality, then the
// upstreams one entry at a time. The threshold accepts the closed range 0 to 1, so -0.0 passes
// while NaN and infinity fail; jpeg_quality accepts 1 to 100.
TEST(ValidateConfig, RulesAreTestedInOrder) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const RuleCase cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"empty bind", [](Config& c) { c.server.bind = ""; }, "server.bind must not be empty"},
      {"bind of spaces", [](Config& c) { c.server.bind = "  "; }, nullptr},
      {"empty endpoint", [](Config& c) { c.llm.endpoint = ""; }, "llm.endpoint must not be empty"},
      {"bind and endpoint empty",
       [](Config& c) {
         // Both are empty, yet only the bind rule is reported, since it comes first.
         c.server.bind = "";
         c.llm.endpoint = "";
       },
       "server.bind must not be empty"},
      {"threshold 0", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, nullptr},
      {"threshold 1", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, nullptr},
      {"threshold -0", [](Config& c) { c.routing.confidence_threshold = -0.0f; }, nullptr},
      {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold -0.01", [](Config& c) { c.routing.confidence_threshold = -0.01f; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold NaN", [&](Config& c) { c.routing.confidence_threshold = nan; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold infinite",
       [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::infinity(); },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max_dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
       "image_pipeline.max_dimension must be greater than 0"},
      {"jpeg_quality 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, nullptr},
      {"jpeg_quality 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
      {"jpeg_quality 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 255", [](Config& c) { c.image_pipeline.jpeg_quality = 255; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"threshold before jpeg_quality",
       [](Config& c) {
         // The threshold is checked before jpeg_quality, so its text is the one returned.
         c.image_pipeline.jpeg_quality = 0;
         c.routing.confidence_threshold = 2;
       },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"empty url names the entry verbatim",
       [](Config& c) {
         // The entry's name appears between brackets as given, with its quotes left unescaped.
         c.upstreams = {{"a \"b\"", "", {}, {}, {}}};
       },
       "upstreams[a \"b\"] url must not be empty"},
      {"empty url and empty name",
       [](Config& c) {
         // An empty name leaves empty brackets; the entry's url is checked before its models.
         c.upstreams = {{"", "", {}, {}, {"m"}}};
       },
       "upstreams[] url must not be empty"},
      {"one entry listing a model twice",
       [](Config& c) {
         // A model listed twice within one entry counts as mapped to multiple upstreams.
         c.upstreams = {{"a", "u", {}, {}, {"m", "x", "m"}}};
       },
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"two entries listing one model",
       [](Config& c) {
         // The same model in two entries fails, with a message that names the model but neither
         // entry.
         c.upstreams = {{"a", "u", {}, {}, {"m"}}, {"b", "v", {}, {}, {"m"}}};
       },
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"an earlier duplicate before a later empty url",
       [](Config& c) {
         // Entry A's duplicate is found before entry B's empty url, so entries are checked one
         // after another rather than all urls first.
         c.upstreams = {{"A", "u", {}, {}, {"m", "m"}}, {"B", "", {}, {}, {}}};
       },
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"an entry's own url before its models",
       [](Config& c) {
         // B's own url is checked before its model "m" is compared with A's.
         c.upstreams = {{"A", "u", {}, {}, {"m"}}, {"B", "", {}, {}, {"m"}}};
       },
       "upstreams[B] url must not be empty"},
      {"models differing in case",
       [](Config& c) {
         // Models are compared with case kept, so "m" and "M" are different models.
         c.upstreams = {{"a", "u", {}, {}, {"m"}}, {"b", "v", {}, {}, {"M"}}};
       },
       nullptr},
      {"nothing else about upstreams is tested",
       [](Config& c) {
         // Only an empty url and repeated models are refused; an empty name, a url that is not a
         // URL and an empty model all pass.
         c.upstreams = {{"", "not a url", {}, {}, {""}}};
       },
       nullptr},
      {"ordinary rules before upstreams",
       [](Config& c) {
         // The non-upstream rules come before any upstream rule.
         c.upstreams = {{"B", "", {}, {}, {}}};
         c.image_pipeline.max_dimension = 0;
       },
       "image_pipeline.max_dimension must be greater than 0"},
  };
  // Each case starts from a fresh default Config, so only its own change is in effect.
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    auto r = validate_config(config);
    if (c.text == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is
      // called only when r holds an error.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().debug();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
      EXPECT_EQ(r.error().display(), std::string("Invalid configuration: ") + c.text) << c.name;
    }
  }
}

// Values the YAML reader accepts, such as .nan, 255 and an empty bind value read as empty, reach
// validation and fail there; a missing url and empty text fail earlier as Parse errors.
TEST_F(LoadConfigTest, ReadValuesThatValidationRefuses) {
  struct Case {
    const char* yaml;
    const char* debug;
  } cases[] = {
      {"routing:\n  confidence_threshold: .nan\n",
       R"(Validation("routing.confidence_threshold must be between 0.0 and 1.0"))"},
      {"image_pipeline:\n  jpeg_quality: 255\n",
       R"(Validation("image_pipeline.jpeg_quality must be between 1 and 100"))"},
      {"server:\n  bind:\n", R"(Validation("server.bind must not be empty"))"},
      {"upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: v, models: [m]}\n",
       R"(Validation("upstreams: model 'm' is mapped to multiple upstreams"))"},
      {"upstreams:\n  - name: a\n    models: [m]\n",
       R"(Parse(Error("upstreams[0]: missing field `url`")))"},
      {"", R"(Parse(Error("the text holds no YAML document")))"},
  };
  // Each case rewrites c.yaml and reads it through load_config_file, bypassing the search order.
  for (const auto& c : cases) {
    write("c.yaml", c.yaml);
    auto r = load_config_file("c.yaml");
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().debug(), c.debug) << c.yaml;
  }
}

}  // namespace
}  // namespace tollmark
