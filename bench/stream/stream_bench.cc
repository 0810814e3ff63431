// Streaming benchmark: many concurrent server-sent-event streams from a paced
// source on loopback, read directly and through tollmark in one run. Each
// chunk carries the source's send time (CLOCK_MONOTONIC, shared by every
// process on the machine), so the client measures every chunk's latency; the
// figures through the proxy less the direct ones are what the relay adds.
//
// As in bench/relay, tollmark runs on the first half of the CPUs (one worker
// for each CPU it may run on) and the source and the client on the other
// half, so that neither takes CPU time from the other. The client is a plain
// asio reader of the chunked event stream: its cost per chunk does not grow
// with the number of streams, and both legs are read by the same code.
//
//   stream_bench TOLLMARK_BINARY
// Environment: BENCH_STREAMS (default 1000), BENCH_LIGHT_STREAMS (100, the
// lighter load shown beside it), BENCH_CHUNKS (200), BENCH_INTERVAL_MS between
// chunks of a stream in the latency runs (20), BENCH_THROUGHPUT (1; 0 leaves out
// the unpaced runs, for a profile of paced chunks only).

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// The CPUs this process may run on, split in two halves: the first for the
// proxy, the rest for the source and the client (all of them for both when
// there is one CPU).
struct CpuSplit {
  cpu_set_t proxy{}, load{};
  std::size_t proxy_count = 0, load_count = 0;
  std::string proxy_text, load_text;
};

CpuSplit split_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  CpuSplit split;
  CPU_ZERO(&split.proxy);
  CPU_ZERO(&split.load);
  const std::size_t half = std::max<std::size_t>(1, cpus.size() / 2);
  auto add = [](cpu_set_t& set, std::size_t& count, std::string& text, int cpu) {
    CPU_SET(cpu, &set);
    ++count;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  };
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (i < half) add(split.proxy, split.proxy_count, split.proxy_text, cpus[i]);
    if (i >= half || cpus.size() == 1) add(split.load, split.load_count, split.load_text, cpus[i]);
  }
  return split;
}

// The source: answers every request with `chunks` events, `interval` apart.
struct Source {
  std::size_t chunks;
  std::chrono::milliseconds interval{0};
  std::size_t answered = 0;  // streams begun, for their phases

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      std::string request;
      // The request head and its body (content-length).
      for (;;) {
        char buffer[4096];
        std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        request.append(buffer, n);
        auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t length = 0;
        auto at = request.find("ontent-Length: ");
        if (at == std::string::npos) at = request.find("ontent-length: ");
        if (at != std::string::npos) length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
        if (request.size() >= head_end + 4 + length) break;
      }
      std::string head =
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
          "connection: close\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
      asio::steady_timer timer(socket.get_executor());
      // Paced by the schedule, not by the last write: a late wake-up does not
      // push every later chunk back. Streams that all start at once would
      // send their chunks in one burst every interval, and the figures would
      // show the queue of that burst; each stream starts at its own point of
      // the interval instead (golden-ratio steps spread any number of streams
      // evenly), so that the load is the steady rate it claims to be.
      const double phase = std::fmod(static_cast<double>(answered++) * 0.6180339887498949, 1.0);
      auto due = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * phase);
      for (std::size_t i = 0; i < chunks; ++i) {
        if (interval.count() > 0) {
          due += interval;
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
        }
        char event[128];
        int n = std::snprintf(event, sizeof event, "data: {\"t\":%lld,\"i\":%zu}\n\n",
                              static_cast<long long>(monotonic_ns()), i);
        char frame[160];
        int m = std::snprintf(frame, sizeof frame, "%x\r\n%s\r\n", n, event);
        co_await asio::async_write(socket, asio::buffer(frame, static_cast<std::size_t>(m)),
                                   asio::use_awaitable);
      }
      co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

// Reads one chunked answer: its head, then the chunks' data, whose events
// give one latency each (the arrival time of the read that completed the
// event, less the send time the event carries).
class StreamReader {
 public:
  explicit StreamReader(std::vector<int64_t>& latencies) : latencies_(latencies) {}

  // False once the answer is malformed or not a 200.
  bool feed(std::string_view bytes, int64_t now) {
    while (!bytes.empty() && phase_ != Phase::Done) {
      switch (phase_) {
        case Phase::Head: {
          line_.append(bytes);
          auto end = line_.find("\r\n\r\n");
          if (end == std::string::npos) return true;
          if (!line_.starts_with("HTTP/1.1 200")) return false;
          std::size_t rest = line_.size() - (end + 4);
          bytes = bytes.substr(bytes.size() - rest);
          line_.clear();
          phase_ = Phase::Size;
          break;
        }
        case Phase::Size: {
          auto end = bytes.find('\n');
          line_.append(bytes.substr(0, end));
          if (end == std::string_view::npos) return true;
          bytes.remove_prefix(end + 1);
          char* stop = nullptr;
          left_ = std::strtoull(line_.c_str(), &stop, 16);
          if (stop == line_.c_str()) return false;
          line_.clear();
          phase_ = left_ == 0 ? Phase::Done : Phase::Data;
          break;
        }
        case Phase::Data: {
          std::size_t take = std::min<std::size_t>(left_, bytes.size());
          events(bytes.substr(0, take), now);
          bytes.remove_prefix(take);
          left_ -= take;
          if (left_ == 0) {
            left_ = 2;
            phase_ = Phase::DataEnd;
          }
          break;
        }
        case Phase::DataEnd: {
          std::size_t take = std::min<std::size_t>(left_, bytes.size());
          bytes.remove_prefix(take);
          left_ -= take;
          if (left_ == 0) phase_ = Phase::Size;
          break;
        }
        case Phase::Done:
          break;
      }
    }
    return true;
  }

  bool done() const { return phase_ == Phase::Done; }
  std::size_t chunks() const { return chunks_; }

 private:
  enum class Phase { Head, Size, Data, DataEnd, Done };

  void events(std::string_view data, int64_t now) {
    pending_.append(data);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find("\n\n", start)) != std::string::npos;
         start = end + 2) {
      auto at = pending_.find("\"t\":", start);
      if (at != std::string::npos && at < end) {
        latencies_.push_back(now - std::strtoll(pending_.c_str() + at + 4, nullptr, 10));
        ++chunks_;
      }
    }
    pending_.erase(0, start);
  }

  std::vector<int64_t>& latencies_;
  Phase phase_ = Phase::Head;
  std::string line_;
  std::string pending_;
  std::size_t left_ = 0;
  std::size_t chunks_ = 0;
};

struct RunResult {
  std::vector<int64_t> latencies;
  double seconds = 0;
  std::size_t chunks = 0;
  std::size_t failed = 0;
};

struct ClientThread {
  asio::io_context io{1};
  RunResult result;
  std::size_t open = 0;  // streams not ended yet
};

asio::awaitable<void> read_stream(tcp::endpoint to, const std::string& request,
                                  ClientThread& thread) {
  StreamReader reader(thread.result.latencies);
  try {
    tcp::socket socket(thread.io);
    co_await socket.async_connect(to, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::array<char, 16384> buffer;
    while (!reader.done()) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      if (!reader.feed(std::string_view(buffer.data(), n), monotonic_ns())) break;
    }
  } catch (const std::exception&) {
  }
  thread.result.chunks += reader.chunks();
  if (!reader.done()) ++thread.result.failed;
  --thread.open;
}

// `streams` concurrent POSTs to `port`, each read to its end, spread over
// `threads` client threads. A stream that has not ended by `deadline` counts
// as failed.
RunResult run_streams(unsigned short port, std::size_t streams, std::size_t threads,
                      std::chrono::seconds deadline) {
  const std::string body =
      R"({"model":"bench","messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  std::vector<std::unique_ptr<ClientThread>> parts;
  for (std::size_t t = 0; t < threads; ++t) {
    auto part = std::make_unique<ClientThread>();
    std::size_t share = streams / threads + (t < streams % threads ? 1 : 0);
    part->result.latencies.reserve(share * 256);
    part->open = share;
    for (std::size_t i = 0; i < share; ++i) {
      asio::co_spawn(part->io, read_stream(to, request, *part), asio::detached);
    }
    parts.push_back(std::move(part));
  }
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (auto& part : parts) {
    workers.emplace_back([&part, deadline] {
      part->io.run_for(deadline);
      part->result.failed += part->open;
    });
  }
  for (auto& worker : workers) worker.join();
  RunResult all;
  all.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& part : parts) {
    all.latencies.insert(all.latencies.end(), part->result.latencies.begin(),
                         part->result.latencies.end());
    all.chunks += part->result.chunks;
    all.failed += part->result.failed;
  }
  return all;
}

double percentile_us(std::vector<int64_t>& values, double p) {
  if (values.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return static_cast<double>(values[at]) / 1000.0;
}

long proc_status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool serving(unsigned short port) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct Percentiles {
  double p50, p90, p99, p999;
};

Percentiles percentiles(std::vector<int64_t>& values) {
  return {percentile_us(values, 0.50), percentile_us(values, 0.90), percentile_us(values, 0.99),
          percentile_us(values, 0.999)};
}

void print_row(const char* name, const Percentiles& p) {
  std::printf("    %-8s p50 %9.1f us  p90 %9.1f us  p99 %9.1f us  p99.9 %9.1f us\n", name, p.p50,
              p.p90, p.p99, p.p999);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_bench TOLLMARK_BINARY\n");
    return 2;
  }
  const std::size_t streams = env_number("BENCH_STREAMS", 1000);
  const std::size_t light_streams = env_number("BENCH_LIGHT_STREAMS", 100);
  const std::size_t chunks = env_number("BENCH_CHUNKS", 200);
  const auto interval = std::chrono::milliseconds(env_number("BENCH_INTERVAL_MS", 20));
  const auto deadline = std::chrono::seconds(60) +
                        std::chrono::duration_cast<std::chrono::seconds>(interval * chunks);

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // Set before any thread starts, so that every thread of the load inherits it.
  const CpuSplit cpus = split_cpus();
  sched_setaffinity(0, sizeof cpus.load, &cpus.load);
  // One thread for the source, the rest of the load's CPUs for the client.
  const std::size_t client_threads = std::max<std::size_t>(1, cpus.load_count - 1);

  // The source on its own thread.
  asio::io_context source_io{1};
  Source source{chunks, interval};
  tcp::acceptor acceptor(source_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0), true);
  acceptor.listen(4096);
  const unsigned short source_port = acceptor.local_endpoint().port();
  asio::co_spawn(source_io, source.accept(acceptor), asio::detached);
  std::thread source_thread([&] { source_io.run(); });

  // The proxy, with the source as its default upstream.
  auto work = std::filesystem::temp_directory_path() /
              ("tollmark-stream-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const unsigned short proxy_port = free_port();
  {
    std::ofstream config(work / "tollmark.yaml");
    config << "server:\n  bind: \"127.0.0.1:" << proxy_port
           << "\"\n  upstream_url: \"http://127.0.0.1:" << source_port
           << "/v1\"\nlogging:\n  level: \"warn\"\n";
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  pid_t proxy = fork();
  if (proxy == 0) {
    // tollmark starts one worker for each CPU it may run on.
    sched_setaffinity(0, sizeof cpus.proxy, &cpus.proxy);
    std::filesystem::current_path(work);
    std::freopen("/dev/null", "w", stdout);
    execl(binary.c_str(), binary.c_str(), "--config", "tollmark.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !(up = serving(proxy_port)); ++i) std::this_thread::sleep_for(50ms);
  if (!up) {
    std::fprintf(stderr, "tollmark did not come up\n");
    kill(proxy, SIGKILL);
    source_io.stop();
    source_thread.join();
    return 1;
  }

  std::printf(
      "streaming: concurrent streams x %zu chunks; tollmark with %zu workers on CPUs %s, source "
      "(1 thread) and client (%zu threads) on CPUs %s\n",
      chunks, cpus.proxy_count, cpus.proxy_text.c_str(), client_threads, cpus.load_text.c_str());

  // Latency: paced chunks, direct then through the proxy, after a short warm-up.
  source.interval = interval;
  run_streams(proxy_port, std::min<std::size_t>(streams, 50), client_threads, deadline);
  for (std::size_t load : {light_streams, streams}) {
    if (load == 0) continue;
    RunResult direct = run_streams(source_port, load, client_threads, deadline);
    RunResult relayed = run_streams(proxy_port, load, client_threads, deadline);
    Percentiles d = percentiles(direct.latencies), r = percentiles(relayed.latencies);
    std::printf("  %zu streams, paced %lld ms (%.0f chunks/s): latency per chunk\n", load,
                static_cast<long long>(interval.count()),
                1000.0 * static_cast<double>(load) / static_cast<double>(interval.count()));
    print_row("direct", d);
    print_row("proxy", r);
    print_row("added", {r.p50 - d.p50, r.p90 - d.p90, r.p99 - d.p99, r.p999 - d.p999});
    std::printf(
        "    chunks received: direct %zu, proxy %zu of %zu; failed streams: direct %zu, proxy "
        "%zu\n",
        direct.chunks, relayed.chunks, load * chunks, direct.failed, relayed.failed);
  }
  std::printf("  target: added p99 < 50 us at %zu streams\n", streams);

  // Throughput: every chunk as fast as it can go.
  if (env_number("BENCH_THROUGHPUT", 1) != 0) {
    source.interval = 0ms;
    RunResult fast_direct = run_streams(source_port, streams, client_threads, deadline);
    RunResult fast_relayed = run_streams(proxy_port, streams, client_threads, deadline);
    double direct_rate = static_cast<double>(fast_direct.chunks) / fast_direct.seconds;
    double relayed_rate = static_cast<double>(fast_relayed.chunks) / fast_relayed.seconds;
    std::printf(
        "  throughput, %zu streams unpaced: direct %.0f chunks/s, proxy %.0f chunks/s, ratio "
        "%.2f (target >= 0.8); failed streams: direct %zu, proxy %zu\n",
        streams, direct_rate, relayed_rate, relayed_rate / direct_rate, fast_direct.failed,
        fast_relayed.failed);
  }
  std::printf("  proxy peak resident memory: %.1f MB (target < 100 MB)\n",
              static_cast<double>(proc_status_kib(proxy, "VmHWM:")) / 1024.0);

  kill(proxy, SIGTERM);
  waitpid(proxy, nullptr, 0);
  source_io.stop();
  source_thread.join();
  std::filesystem::remove_all(work);
  return 0;
}
