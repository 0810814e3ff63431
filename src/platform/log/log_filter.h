#pragma once
// The level filter: which events reach the outputs, built once from a text of
// comma-separated directives.
//
//   info                     every target, INFO and more severe
//   TRACE, Warn, off, 0..5   a level alone, in any letter case; 0 is off, 5 is trace
//   tollmark::server         a target alone: every level of targets beginning with it
//   tollmark::server=debug   that target, DEBUG and more severe (a digit works here too)
//
// "Beginning with" is a plain prefix test on the bytes of the target, so
// `tollmark` also covers `tollmark::server` (and `tollmarkish`). Blanks around
// a piece are ignored and empty pieces are skipped. The most specific matching
// directive decides: a longer target beats a shorter one, and any target beats
// a level alone; of two directives for the same target, the later one counts.
// An event that no directive matches does not pass, so an empty text passes
// nothing. A text that cannot be read (a level after "=" that is no level, an
// "=" with nothing before it) gives the filter "info" instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace tollmark::log {

class Filter {
 public:
  // The filter of a text; an unreadable text gives the filter "info".
  static Filter parse(std::string_view text);
  // The filter of a text, or nothing when the text cannot be read.
  static std::optional<Filter> try_parse(std::string_view text);

  bool passes(Level level, std::string_view target) const {
    const int verbosity = verbosity_of(level);
    if (verbosity > most_verbose_) return false;
    for (const Directive& d : directives_) {
      if (target.substr(0, d.target.size()) == d.target) return verbosity <= d.verbosity;
    }
    return false;
  }

  // The most verbose level that any event can pass with; nothing when no event
  // can pass at all.
  std::optional<Level> most_verbose_level() const;

 private:
  // Verbosity: 0 is off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
  struct Directive {
    std::string target;  // empty for a level alone: it matches every target
    int verbosity;
  };

  static int verbosity_of(Level level) { return 5 - static_cast<int>(level); }

  std::vector<Directive> directives_;  // longest target first
  int most_verbose_ = 0;
};

}  // namespace tollmark::log
