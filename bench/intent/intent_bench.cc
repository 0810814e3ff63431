// The intent classifier on the last user messages that coding tools send:
// time per call and bytes per second here; run.sh counts instructions per
// byte of the examined text under callgrind through the --calls mode.
//
//   intent_bench [google benchmark flags]
//   intent_bench --calls SHAPE N   classifies SHAPE N times and prints nothing

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/intent.h"
#include "texts.h"

namespace {

using tollmark::bench::Shape;

std::vector<tollmark::ChatMessage> request_messages(const Shape& shape) {
  using tollmark::ChatMessage;
  using tollmark::MessageContent;
  using tollmark::Role;
  return {
      ChatMessage{Role::System, MessageContent::plain("You are a coding agent."), {}, {}, {}, {}},
      ChatMessage{Role::User, MessageContent::plain(shape.text), {}, {}, {}, {}},
  };
}

void classify(benchmark::State& state, const Shape* shape) {
  const auto messages = request_messages(*shape);
  for (auto _ : state) {
    auto got = tollmark::classify_intent(messages);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(shape->text.size()));
}

int count_calls(const std::vector<Shape>& shapes, const char* name, long calls) {
  for (const Shape& shape : shapes) {
    if (shape.name != name) continue;
    const auto messages = request_messages(shape);
    for (long i = 0; i < calls; ++i) {
      auto got = tollmark::classify_intent(messages);
      benchmark::DoNotOptimize(got);
    }
    return 0;
  }
  std::fprintf(stderr, "no shape %s\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Shape> shapes = tollmark::bench::shapes();
  for (const Shape& shape : shapes) {
    const auto got = tollmark::classify_intent(request_messages(shape));
    if (got.intent != shape.intent) {
      std::fprintf(stderr, "%s gives %s, not %s\n", shape.name.c_str(),
                   std::string(tollmark::intent_name(got.intent)).c_str(),
                   std::string(tollmark::intent_name(shape.intent)).c_str());
      return 1;
    }
  }
  if (argc == 4 && std::strcmp(argv[1], "--calls") == 0) {
    return count_calls(shapes, argv[2], std::strtol(argv[3], nullptr, 10));
  }

  for (const Shape& shape : shapes) {
    benchmark::RegisterBenchmark(("classify_intent/" + shape.name).c_str(), classify, &shape);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
