/*
 * Collects styled runs and renders them, wrapping each non-plain run in its escape codes and a
 * reset when colour is on, and decides from a terminal flag and the environment whether a stream
 * should get colour.
 */
#include "main/styled_text.h"

#include <cstring>

namespace tollmark {
namespace {

// Each effect is its own escape sequence, effects before the colour.
const char* style_codes(TextStyle style) {
  switch (style) {
    case TextStyle::Plain:
      return "";
    case TextStyle::Header:
      return "\x1b[1m\x1b[4m";
    case TextStyle::Error:
      return "\x1b[1m\x1b[31m";
    case TextStyle::Literal:
      return "\x1b[1m";
    case TextStyle::Valid:
      return "\x1b[32m";
    case TextStyle::Invalid:
      return "\x1b[33m";
  }
  return "";
}

bool set_to(const char* value, const char* text) {
  return value != nullptr && std::strcmp(value, text) == 0;
}

}  // namespace

StyledText& StyledText::add(TextStyle style, std::string_view text) {
  runs_.push_back(Run{style, std::string(text)});
  return *this;
}

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const Run& run : runs_) {
    // Without colour, or for a plain run, only the text is written, so no reset code follows it.
    if (!colour || run.style == TextStyle::Plain) {
      out += run.text;
      continue;
    }
    out += style_codes(run.style);
    out += run.text;
    out += "\x1b[0m";
  }
  return out;
}

// The checks run in a fixed order, and the first that applies decides: a non-empty NO_COLOR
// disables colour; CLICOLOR_FORCE set to anything but "0" forces colour even when the stream is
// not a terminal; CLICOLOR=0 disables it; a non-terminal gets none; otherwise colour needs TERM
// set to something other than "dumb", CLICOLOR set, or CI set. For example, a pipe with
// CLICOLOR_FORCE=1 gets colour.
bool stream_wants_colour(bool is_terminal, EnvLookup getenv) {
  const char* no_color = getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* force = getenv("CLICOLOR_FORCE");
  if (force != nullptr && !set_to(force, "0")) return true;
  const char* clicolor = getenv("CLICOLOR");
  if (set_to(clicolor, "0")) return false;
  if (!is_terminal) return false;
  const char* term = getenv("TERM");
  bool term_has_colour = term != nullptr && !set_to(term, "dumb");
  bool clicolor_on = clicolor != nullptr;  // set and not "0", checked above
  bool in_ci = getenv("CI") != nullptr;
  return term_has_colour || clicolor_on || in_ci;
}

}  // namespace tollmark
