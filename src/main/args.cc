/*
 * Turns the words after the program name into Args, or into an ArgsExit holding styled text and an
 * exit code for help, version and usage errors. Parser reads the words left to right and keeps at
 * most one value option waiting between words, so "-c file", "-cfile", "--config file" and
 * "--config=file" all set the same field. A second value for the same option is refused. Each
 * error builds a fresh UsageError that opens with "error:", adds its message and ends with a
 * pointer to --help and exit code 2. An unknown long option may get a suggestion picked by Jaro
 * similarity. help_text lays out the same table in aligned columns.
 */
#include "main/args.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/utf8.h"

namespace tollmark {
namespace {

constexpr const char* kAbout =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// act answers every action but Help with the version text, and set_value stores the log level for
// every action but SetConfig, so a new action needs its own branch in both.
enum class Action { SetConfig, SetLogLevel, Help, Version };

struct OptionSpec {
  char short_name;
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view default_value;
  Action action;

  bool takes_value() const { return !value_name.empty(); }
  // "--config <CONFIG>", the way errors name the option whichever form was used.
  std::string display() const {
    std::string out = "--" + std::string(long_name);
    if (takes_value()) out += " <" + std::string(value_name) + ">";
    return out;
  }
};

// The one table behind parsing, suggestions and the help screen; its order is the order of the
// help lines, and it breaks ties in similar_long.
constexpr OptionSpec kOptions[] = {
    {'c', "config", "CONFIG", "Configuration file path", "tollmark.yaml", Action::SetConfig},
    {'l', "log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "",
     Action::SetLogLevel},
    {'h', "help", "", "Print help", "", Action::Help},
    {'V', "version", "", "Print version", "", Action::Version},
};

const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.long_name == name) return &o;
  return nullptr;
}

// The char of short_name is widened through unsigned char, so it is compared without sign
// extension against the decoded code point.
const OptionSpec* find_short(char32_t c) {
  for (const OptionSpec& o : kOptions)
    if (static_cast<char32_t>(static_cast<unsigned char>(o.short_name)) == c) return &o;
  return nullptr;
}

// Jaro similarity over code points: how alike a mistyped option is to a real one.
double jaro(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window is half the longer length minus one, never below zero: for "confg" (5) and
  // "config" (6) it is 6/2 - 1 = 2.
  size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size()), b_flags(b.size());
  size_t matches = 0;
  // Each character of `a` takes the first unclaimed equal character of `b` inside the window; the
  // flags keep a character of `b` from being matched twice.
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Returning here keeps the division by m below from dividing by zero.
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  size_t j = 0;
  // Walks the matched characters of both strings in order; each position where they differ is half
  // a transposition.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

// The long option most like `name`, when one is alike enough to suggest; among
// equally good ones the last in the table.
std::optional<std::string_view> similar_long(std::string_view name) {
  std::u32string typed = lossy_code_points(name);
  std::optional<std::string_view> best;
  double best_score = 0.0;
  for (const OptionSpec& o : kOptions) {
    double score = jaro(typed, lossy_code_points(o.long_name));
    // Only scores above 0.7 qualify, and >= lets a later equal score replace an earlier one:
    // "confg" scores (5/5 + 5/6 + 5/5)/3 ≈ 0.94 against "config".
    if (score > 0.7 && (!best || score >= best_score)) {
      best = o.long_name;
      best_score = score;
    }
  }
  return best;
}

// Trailing slashes are trimmed, but never the last character: "/usr/bin/tollmark/" gives
// "tollmark". "/" leaves an empty name, and that, ".", ".." or invalid UTF-8 falls back to
// kProgramName.
std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool usable = !name.empty() && name != "." && name != "..";
  return usable && is_valid_utf8(name) ? std::string(name) : std::string(kProgramName);
}

void append_usage(StyledText& text, const std::string& bin_name) {
  text.add(TextStyle::Header, "Usage:").plain(" ");
  text.add(TextStyle::Literal, bin_name).plain(" [OPTIONS]");
}

// Builds one error message. finish moves the text out, so each instance serves a single error.
class UsageError {
 public:
  explicit UsageError(std::string bin_name) : bin_name_(std::move(bin_name)) {
    text_.add(TextStyle::Error, "error:").plain(" ");
  }

  ArgsExit unknown_argument(std::string_view word, std::optional<std::string_view> suggestion) {
    text_.plain("unexpected argument '").add(TextStyle::Invalid, lossy_utf8(word)).plain("' found");
    if (suggestion) {
      text_.plain("\n\n  ").add(TextStyle::Valid, "tip:").plain(" a similar argument exists: '");
      text_.add(TextStyle::Valid, "--" + std::string(*suggestion)).plain("'");
    }
    return finish(true);
  }

  ArgsExit missing_value(const OptionSpec& option) {
    text_.plain("a value is required for '").add(TextStyle::Invalid, option.display());
    text_.plain("' but none was supplied");
    // Only this error omits the usage line.
    return finish(false);
  }

  ArgsExit used_twice(const OptionSpec& option) {
    text_.plain("the argument '").add(TextStyle::Invalid, option.display());
    text_.plain("' cannot be used multiple times");
    return finish(true);
  }

  ArgsExit unexpected_value(const OptionSpec& option, std::string_view value) {
    text_.plain("unexpected value '").add(TextStyle::Invalid, lossy_utf8(value)).plain("' for '");
    text_.add(TextStyle::Literal, option.display()).plain("' found; no more were expected");
    return finish(true);
  }

  ArgsExit invalid_utf8() {
    text_.plain("invalid UTF-8 was detected in one or more arguments");
    return finish(true);
  }

 private:
  ArgsExit finish(bool with_usage) {
    if (with_usage) {
      text_.plain("\n\n");
      append_usage(text_, bin_name_);
    }
    text_.plain("\n\nFor more information, try '").add(TextStyle::Literal, "--help").plain("'.\n");
    return ArgsExit{std::move(text_), false, 2};
  }

  std::string bin_name_;
  StyledText text_;
};

class Parser {
 public:
  explicit Parser(std::string bin_name) : bin_name_(std::move(bin_name)) {}

  Result<Args, ArgsExit> run(std::span<const std::string> words) {
    bool options_ended = false;  // after "--" every word is a positional
    for (const std::string& word : words) {
      std::string_view w = word;
      // No positional words exist, so any word after "--" is unexpected, with no suggestion.
      if (options_ended) return err(error().unknown_argument(w, std::nullopt));
      if (w == "--") {
        // "--" while a value is pending reports the missing value instead of being taken as that
        // value.
        if (pending_) return err(error().missing_value(*pending_));
        options_ended = true;
      } else if (w.starts_with("--")) {
        if (auto exit = long_option(w.substr(2))) return err(std::move(*exit));
      } else if (w.size() > 1 && w[0] == '-') {
        if (auto exit = short_options(w.substr(1))) return err(std::move(*exit));
      } else if (pending_) {
        const OptionSpec* option = std::exchange(pending_, nullptr);
        if (auto exit = set_value(*option, w)) return err(std::move(*exit));
      } else {
        return err(error().unknown_argument(w, std::nullopt));
      }
    }
    // A value option given as the last word.
    if (pending_) return err(error().missing_value(*pending_));
    return std::move(args_);
  }

 private:
  UsageError error() const { return UsageError(bin_name_); }

  std::optional<ArgsExit> long_option(std::string_view body) {
    // The split is at the first '=': "--config=a=b" gives the value "a=b", and "--config=" gives
    // an empty value, which is stored.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionSpec* option = find_long(name);
    if (option == nullptr) {
      return error().unknown_argument("--" + std::string(name), similar_long(name));
    }
    // An unknown option is reported before a pending one, so "-c --nope" reports "--nope".
    if (pending_) return error().missing_value(*pending_);
    if (!option->takes_value()) {
      if (eq != std::string_view::npos)
        return error().unexpected_value(*option, body.substr(eq + 1));
      return act(*option);
    }
    if (eq == std::string_view::npos) {
      pending_ = option;
      return std::nullopt;
    }
    return set_value(*option, body.substr(eq + 1));
  }

  // A cluster of short options: flags one after another, and a value option
  // that takes the rest of the word (after an optional "=") as its value.
  std::optional<ArgsExit> short_options(std::string_view cluster) {
    // byte_offset walks the cluster in bytes while each letter is decoded as a whole code point,
    // so an unknown letter such as "-é" is echoed whole.
    size_t byte_offset = 0;
    while (byte_offset < cluster.size()) {
      const char32_t letter = next_code_point(cluster, byte_offset).code_point;
      std::string letter_text;
      append_utf8(letter_text, letter);
      const OptionSpec* option = find_short(letter);
      if (option == nullptr) return error().unknown_argument("-" + letter_text, std::nullopt);
      if (pending_) return error().missing_value(*pending_);
      if (!option->takes_value()) {
        // act always returns an exit, so the first flag ends parsing: "-Vx" prints the version
        // without looking at "x".
        if (auto exit = act(*option)) return exit;
        continue;
      }
      std::string_view rest = cluster.substr(byte_offset);
      if (rest.empty()) {
        pending_ = option;
        return std::nullopt;
      }
      // "-cfile" and "-c=file" both give "file"; "-c==x" gives "=x".
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return set_value(*option, rest);
    }
    return std::nullopt;
  }

  std::optional<ArgsExit> act(const OptionSpec& option) {
    if (option.action == Action::Help) return ArgsExit{help_text(bin_name_), true, 0};
    StyledText version;
    version.plain(std::string(kProgramName) + " " + kVersion + "\n");
    return ArgsExit{std::move(version), true, 0};
  }

  std::optional<ArgsExit> set_value(const OptionSpec& option, std::string_view value) {
    // Invalid UTF-8 is reported before a duplicate is.
    if (!is_valid_utf8(value)) return error().invalid_utf8();
    // Each value option has its own seen flag, so "-c a --config b" fails on the second word.
    bool& seen = option.action == Action::SetConfig ? config_seen_ : log_level_seen_;
    if (seen) return error().used_twice(option);
    seen = true;
    if (option.action == Action::SetConfig) {
      args_.config = std::string(value);
    } else {
      args_.log_level = std::string(value);
    }
    return std::nullopt;
  }

  std::string bin_name_;
  Args args_;
  const OptionSpec* pending_ = nullptr;  // a value option still waiting for its value
  bool config_seen_ = false;
  bool log_level_seen_ = false;
};

}  // namespace

StyledText help_text(const std::string& bin_name) {
  StyledText text;
  text.plain(kAbout).plain("\n\n");
  append_usage(text, bin_name);
  text.plain("\n\n").add(TextStyle::Header, "Options:").plain("\n");

  auto left_width = [](const OptionSpec& o) {
    // For config: 2+2+2+6 = 12, plus " <CONFIG>" = 21; log-level reaches 27, which becomes the
    // column for the help texts.
    size_t width = 2 + 2 + 2 + o.long_name.size();  // "-c", ", ", "--config"
    if (o.takes_value()) width += 3 + o.value_name.size();
    return width;
  };
  size_t column = 0;
  for (const OptionSpec& o : kOptions) column = std::max(column, left_width(o));

  for (const OptionSpec& o : kOptions) {
    text.plain("  ").add(TextStyle::Literal, std::string("-") + o.short_name).plain(", ");
    text.add(TextStyle::Literal, "--" + std::string(o.long_name));
    if (o.takes_value()) text.plain(" <" + std::string(o.value_name) + ">");
    // At least two spaces separate the widest entry from its help text: "--help" (width 10) gets
    // 27 - 10 + 2 = 19.
    text.plain(std::string(column - left_width(o) + 2, ' ')).plain(o.help);
    // A default is shown only when non-empty, which in the table is only the config path.
    if (!o.default_value.empty()) text.plain(" [default: " + std::string(o.default_value) + "]");
    text.plain("\n");
  }
  return text;
}

Result<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
  // With an empty argv the usage line names kProgramName, and no words are parsed.
  std::string bin_name = argv.empty() ? std::string(kProgramName) : file_name(argv[0]);
  std::span<const std::string> words(argv);
  if (!words.empty()) words = words.subspan(1);
  return Parser(std::move(bin_name)).run(words);
}

}  // namespace tollmark
