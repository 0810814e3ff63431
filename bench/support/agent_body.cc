// Prints the 24 KB coding agent's request body, as bytes without a final line
// feed: `agent_body` for the non-streamed request, `agent_body --stream` for
// the streamed one.
#include <cstdio>
#include <string>
#include <string_view>

#include "bodies.h"

int main(int argc, char** argv) {
  bool stream = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stream") {
      stream = true;
    } else {
      std::fprintf(stderr, "usage: %s [--stream]\n", argv[0]);
      return 2;
    }
  }
  std::string body = tollmark::bench::coding_agent_24k_body(stream);
  return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
}
