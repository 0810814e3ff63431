#include "platform/log/log_filter.h"

#include <algorithm>
#include <array>

#include "platform/ascii.h"

namespace tollmark::log {
namespace {

// The verbosity that a level text stands for, or nothing when it is no level.
std::optional<int> level_verbosity(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (iequals(text, kNames[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  if (auto filter = try_parse(text)) return std::move(*filter);
  return *try_parse("info");
}

std::optional<Filter> Filter::try_parse(std::string_view text) {
  Filter filter;
  const auto add = [&filter](std::string_view target, int verbosity) {
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->verbosity = verbosity;
    } else {
      filter.directives_.push_back({std::string(target), verbosity});
    }
  };

  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        if (auto verbosity = level_verbosity(piece)) {
          add({}, *verbosity);
        } else {
          add(piece, 5);
        }
      } else {
        const std::string_view target = trim_blanks(piece.substr(0, equals));
        const auto verbosity = level_verbosity(trim_blanks(piece.substr(equals + 1)));
        if (target.empty() || !verbosity) return std::nullopt;
        add(target, *verbosity);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  // Two different targets of the same length cannot both begin the same
  // target, so ordering by length alone makes the first match the most specific.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const Directive& d : filter.directives_) {
    filter.most_verbose_ = std::max(filter.most_verbose_, d.verbosity);
  }
  return filter;
}

std::optional<Level> Filter::most_verbose_level() const {
  if (most_verbose_ == 0) return std::nullopt;
  return static_cast<Level>(5 - most_verbose_);
}

}  // namespace tollmark::log
