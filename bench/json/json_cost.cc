// json_cost BODY ITERATIONS: reads the named benchmark body into the chat
// records, writes them and frees them, ITERATIONS times over, each step in a
// function of its own: under callgrind, the inclusive cost of measured_read,
// measured_write and measured_free over the iterations is the cost of one
// step (instructions.sh takes the difference of two runs, which leaves out
// what only the first iteration pays). Prints the body's size and the blocks
// each step allocates.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bodies.h"
#include "chat_types/chat_types.h"
#include "heap_count.h"

using tollmark::ChatCompletionRequest;

[[gnu::noinline]] ChatCompletionRequest measured_read(std::string_view body) {
  auto request = tollmark::chat_request_from_json(body);
  if (!request.ok()) {
    std::fprintf(stderr, "%s\n", request.error().text().c_str());
    std::exit(1);
  }
  return std::move(*request);
}

[[gnu::noinline]] std::string measured_write(const ChatCompletionRequest& request) {
  return tollmark::chat_request_to_json(request);
}

[[gnu::noinline]] void measured_free(ChatCompletionRequest& request) {
  ChatCompletionRequest gone = std::move(request);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s short_chat|coding_agent|coding_agent_24KB|long_files N\n",
                 argv[0]);
    return 2;
  }
  std::string_view name = argv[1];
  std::string body = name == "short_chat"          ? tollmark::bench::short_chat_body()
                     : name == "coding_agent"      ? tollmark::bench::agent_body()
                     : name == "coding_agent_24KB" ? tollmark::bench::coding_agent_24k_body()
                     : name == "long_files"        ? tollmark::bench::long_files_body()
                                                   : std::string();
  if (body.empty()) {
    std::fprintf(stderr, "no body %s\n", argv[1]);
    return 2;
  }
  long iterations = std::atol(argv[2]);
  int64_t read_blocks = 0;
  int64_t write_blocks = 0;
  size_t written = 0;
  // The blocks are counted in the last iteration only, when whatever is kept
  // from one request for the next is there, and so that the counting costs
  // the others nothing.
  for (long i = 0; i < iterations; ++i) {
    bool counted = i == iterations - 1;
    if (counted) tollmark::heap_count::reset_peak();
    ChatCompletionRequest request = measured_read(body);
    if (counted) {
      read_blocks = tollmark::heap_count::allocations_since_reset();
      tollmark::heap_count::reset_peak();
    }
    std::string out = measured_write(request);
    if (counted) {
      write_blocks = tollmark::heap_count::allocations_since_reset();
      tollmark::heap_count::stop();
    }
    written = out.size();
    measured_free(request);
  }
  std::printf("bytes %zu written %zu read_blocks %lld write_blocks %lld\n", body.size(), written,
              static_cast<long long>(read_blocks), static_cast<long long>(write_blocks));
  return 0;
}
