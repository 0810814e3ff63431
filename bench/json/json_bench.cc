// Reading and writing chat request bodies, side by side with RapidJSON (parse to
// its document, then write) and simdjson (parse) on the same bytes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bodies.h"
#include "chat_types/chat_types.h"
#include "heap_count.h"

namespace {

using tollmark::chat_request_from_json;
using tollmark::chat_request_to_json;

// One benchmark input: name becomes the suffix of the registered names, and the benchmark
// functions read bytes through a pointer into the vector in main.
struct Body {
  std::string name;
  std::string bytes;
};

// Times one read into the chat records plus one write back per iteration; a body the reader
// refuses ends the run with the reader's error text, so a skipped row appears in place of a time.
void ours(benchmark::State& state, const Body* body) {
  for (auto _ : state) {
    auto request = chat_request_from_json(body->bytes);
    if (!request.ok()) {
      state.SkipWithError(request.error().text().c_str());
      return;
    }
    std::string out = chat_request_to_json(*request);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes only, in all three benchmarks, so their MB/s figures compare
  // directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->bytes.size()));
}

void rapidjson_parse_write(benchmark::State& state, const Body* body) {
  for (auto _ : state) {
    // A fresh document each iteration, so its allocation is timed just as the read in ours is.
    rapidjson::Document document;
    document.Parse(body->bytes.data(), body->bytes.size());
    if (document.HasParseError()) {
      state.SkipWithError("rapidjson parse error");
      return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->bytes.size()));
}

void simdjson_parse(benchmark::State& state, const Body* body) {
  // The parser and the padded copy are built once, outside the loop, so only parse is timed;
  // padded_string holds its own copy of the bytes.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body->bytes);
  for (auto _ : state) {
    simdjson::dom::element element;
    if (parser.parse(padded).get(element) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson parse error");
      return;
    }
    benchmark::DoNotOptimize(element);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->bytes.size()));
}

// Keeps the time per iteration of every run, by name, for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Runs that have no iterations or that ended in an error are not stored, so their names read 0
  // from the map in main.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions only the median is kept: the machine may be busy.
      if (run.iterations > 0 && !run.error_occurred &&
          (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")) {
        // Keyed by the registered name, so a later run under the same name replaces the earlier
        // value; the value is CPU seconds per iteration.
        seconds[run.run_name.function_name] =
            run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  // The vector must not change after registration, because each benchmark keeps a pointer to one
  // of its elements.
  std::vector<Body> bodies = {
      {"short_chat", tollmark::bench::short_chat_body()},
      {"coding_agent", tollmark::bench::agent_body()},
      {"coding_agent_24KB", tollmark::bench::coding_agent_24k_body()},
      {"long_files", tollmark::bench::long_files_body()},
  };
  for (const auto& body : bodies) {
    benchmark::RegisterBenchmark(("ours_read_write/" + body.name).c_str(), ours, &body);
    benchmark::RegisterBenchmark(("rapidjson_parse_write/" + body.name).c_str(),
                                 rapidjson_parse_write, &body);
    benchmark::RegisterBenchmark(("simdjson_parse/" + body.name).c_str(), simdjson_parse, &body);
  }
  // Nine repetitions, interleaved across the benchmarks and of which the median
  // counts, unless the command line says otherwise: the machine may be busy.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool given = false;
  // Any repetitions flag on the command line drops all three defaults, not only the repetitions
  // one.
  for (int i = 1; i < argc; ++i)
    given |= std::string(argv[i]).starts_with("--benchmark_repetitions");
  if (!given) {
    // The three strings stay alive through Initialize and the run, so the char pointers pushed
    // here remain valid.
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // For example, 62000 bytes in 0.0001 s gives 620 MB/s; a missing time gives 0 instead of
  // dividing by zero.
  auto mb_per_s = [](size_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
  };
  std::printf("\n%-18s %10s %12s %12s %12s %8s\n", "body", "bytes", "ours MB/s", "rapidjson",
              "simdjson", "ratio");
  bool all_within = true;
  for (const auto& body : bodies) {
    double o = collector.seconds["ours_read_write/" + body.name];
    double r = collector.seconds["rapidjson_parse_write/" + body.name];
    double s = collector.seconds["simdjson_parse/" + body.name];
    // Our time over RapidJSON's, or 0 when RapidJSON has no time; a ratio of 1.2 means ours took
    // 20% longer and marks the table as over target.
    double ratio = r > 0 ? o / r : 0.0;
    if (ratio > 1.0) all_within = false;
    std::printf("%-18s %10zu %12.1f %12.1f %12.1f %8.2f\n", body.name.c_str(), body.bytes.size(),
                mb_per_s(body.bytes.size(), o), mb_per_s(body.bytes.size(), r),
                mb_per_s(body.bytes.size(), s), ratio);
  }
  std::printf(
      "ratio = our read + write CPU time / RapidJSON parse + write CPU time (target: at most "
      "1.0)%s\n",
      all_within ? "" : " -- OVER TARGET");

  // The reader's peak heap for the bodies that cost it the most per byte.
  std::printf("\n%-24s %10s %12s %8s %s\n", "worst shape", "bytes", "peak bytes", "multiple",
              "read");
  for (const auto& [name, body] : tollmark::bench::worst_memory_bodies()) {
    // Only the read sits between reset_peak and peak_since_reset, so the peak covers the parse of
    // this body alone; stop is called before printing.
    tollmark::heap_count::reset_peak();
    bool ok = chat_request_from_json(body).ok();
    int64_t peak = tollmark::heap_count::peak_since_reset();
    tollmark::heap_count::stop();
    // The multiple is peak bytes over body bytes: a 6291456-byte peak on a 2097152-byte body
    // prints 3.00.
    std::printf(
        "%-24s %10zu %12lld %8.2f %s\n", name.c_str(), body.size(), static_cast<long long>(peak),
        static_cast<double>(peak) / static_cast<double>(body.size()), ok ? "accepted" : "refused");
  }
  return 0;
}
