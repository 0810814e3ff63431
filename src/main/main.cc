#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/args.h"
#include "main/styled_text.h"

int main(int argc, char** argv) {
  using namespace tollmark;
  std::vector<std::string> words(argv, argv + argc);
  auto args = parse_args(words);
  if (!args) {
    const ArgsExit& exit = args.error();
    FILE* stream = exit.to_stdout ? stdout : stderr;
    bool colour =
        stream_wants_colour(isatty(fileno(stream)) != 0,
                            [](const char* name) -> const char* { return std::getenv(name); });
    std::string text = exit.text.render(colour);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return exit.exit_code;
  }
  return 0;
}
