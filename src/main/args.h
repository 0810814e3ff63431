#pragma once
// The command line: `-c/--config <CONFIG>`, `-l/--log-level <LOG_LEVEL>`,
// `-h/--help`, `-V/--version`. Parsing gives `Args`, or the text to print and
// the exit code when the process ends here (help, version, usage error).

#include <optional>
#include <string>
#include <vector>

#include "main/styled_text.h"
#include "platform/result.h"
#include "server/version.h"

namespace tollmark {

struct Args {
  std::string config = "tollmark.yaml";
  std::optional<std::string> log_level;  // any text; read by the logging set-up
};

// The process ends with `text` on standard output (help, version: exit 0) or on
// the error stream (usage errors: exit 2).
struct ArgsExit {
  StyledText text;
  bool to_stdout = false;
  int exit_code = 0;
};

// `argv[0]` is the program as invoked: its file name is the name in the usage line.
Result<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

// The help screen for a program invoked under `bin_name`.
StyledText help_text(const std::string& bin_name);

}  // namespace tollmark
