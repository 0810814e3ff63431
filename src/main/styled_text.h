#pragma once
// Text made of styled runs, rendered with or without terminal colour codes:
// the help and usage-error texts are built once and written in colour only
// when their stream wants it.

#include <string>
#include <string_view>
#include <vector>

namespace tollmark {

enum class TextStyle { Plain, Header, Error, Literal, Valid, Invalid };

class StyledText {
 public:
  StyledText& plain(std::string_view text) { return add(TextStyle::Plain, text); }
  StyledText& add(TextStyle style, std::string_view text);

  std::string render(bool colour) const;

 private:
  struct Run {
    TextStyle style;
    std::string text;
  };
  std::vector<Run> runs_;
};

// Whether a stream gets colour codes, from whether it is a terminal and the
// environment (CLICOLOR, CLICOLOR_FORCE, NO_COLOR, TERM, CI). `getenv` returns
// nullptr for an unset variable.
using EnvLookup = const char* (*)(const char*);
bool stream_wants_colour(bool is_terminal, EnvLookup getenv);

}  // namespace tollmark
