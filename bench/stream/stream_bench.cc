// Streaming benchmark: many concurrent server-sent-event streams from a paced
// source on loopback, read directly and through tollmark in one run. Each
// chunk carries the source's send time (CLOCK_MONOTONIC, shared by every
// process on the machine), so the client measures every chunk's latency; the
// figures through the proxy less the direct ones are what the relay adds.
//
//   stream_bench TOLLMARK_BINARY
// Environment: BENCH_STREAMS (default 1000), BENCH_CHUNKS (200),
// BENCH_INTERVAL_MS between chunks of a stream in the latency run (20: the
// pace at which the client keeps up, so that it measures the relay and not itself).

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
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

// The source: answers every request with `chunks` events, `interval` apart.
struct Source {
  std::size_t chunks;
  std::chrono::milliseconds interval{0};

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
      for (std::size_t i = 0; i < chunks; ++i) {
        if (interval.count() > 0) {
          timer.expires_after(interval);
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

struct StreamState {
  std::string pending;
  std::vector<int64_t>* latencies;
  std::size_t chunks = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  int64_t now = monotonic_ns();
  auto* state = static_cast<StreamState*>(user);
  state->pending.append(data, size * count);
  std::size_t start = 0;
  for (std::size_t end; (end = state->pending.find("\n\n", start)) != std::string::npos;
       start = end + 2) {
    auto at = state->pending.find("\"t\":", start);
    if (at != std::string::npos && at < end) {
      state->latencies->push_back(now - std::strtoll(state->pending.c_str() + at + 4, nullptr, 10));
      ++state->chunks;
    }
  }
  state->pending.erase(0, start);
  return size * count;
}

struct RunResult {
  std::vector<int64_t> latencies;
  double seconds = 0;
  std::size_t chunks = 0;
  std::size_t failed = 0;
};

// `streams` concurrent POSTs to `url`, each read to its end, on one thread.
RunResult run_streams_on_one_thread(const std::string& url, std::size_t streams) {
  RunResult result;
  result.latencies.reserve(streams * 256);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  std::vector<StreamState> states(streams);
  std::vector<CURL*> handles;
  const char* body =
      R"({"model":"bench","messages":[{"role":"user","content":"hi"}],"stream":true})";
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  for (std::size_t i = 0; i < streams; ++i) {
    states[i].latencies = &result.latencies;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &states[i]);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_multi_add_handle(multi, easy);
    handles.push_back(easy);
  }
  auto started = std::chrono::steady_clock::now();
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) ++result.failed;
  }
  for (CURL* easy : handles) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  for (const auto& state : states) result.chunks += state.chunks;
  return result;
}

// The same spread over a few client threads, so that the client keeps up.
RunResult run_streams(const std::string& url, std::size_t streams, std::size_t threads = 4) {
  std::vector<RunResult> parts(threads);
  std::vector<std::thread> workers;
  auto started = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    std::size_t share = streams / threads + (t < streams % threads ? 1 : 0);
    workers.emplace_back([&, t, share] { parts[t] = run_streams_on_one_thread(url, share); });
  }
  for (auto& worker : workers) worker.join();
  RunResult all;
  all.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& part : parts) {
    all.latencies.insert(all.latencies.end(), part.latencies.begin(), part.latencies.end());
    all.chunks += part.chunks;
    all.failed += part.failed;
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

bool serving(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 1L);
  bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_bench TOLLMARK_BINARY\n");
    return 2;
  }
  const std::size_t streams = env_number("BENCH_STREAMS", 1000);
  const std::size_t chunks = env_number("BENCH_CHUNKS", 200);
  const auto interval = std::chrono::milliseconds(env_number("BENCH_INTERVAL_MS", 20));

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  curl_global_init(CURL_GLOBAL_ALL);

  // The source on its own thread.
  asio::io_context source_io;
  Source source{chunks, interval};
  tcp::acceptor acceptor(source_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0), true);
  acceptor.listen(4096);
  const std::string source_url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(source_io, source.accept(acceptor), asio::detached);
  std::thread source_thread([&] { source_io.run(); });

  // The proxy, with the source as its default upstream.
  auto work = std::filesystem::temp_directory_path() /
              ("tollmark-stream-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const unsigned short proxy_port = free_port();
  {
    std::ofstream config(work / "tollmark.yaml");
    config << "server:\n  bind: \"127.0.0.1:" << proxy_port << "\"\n  upstream_url: \""
           << source_url << "/v1\"\nlogging:\n  level: \"warn\"\n";
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  pid_t proxy = fork();
  if (proxy == 0) {
    std::filesystem::current_path(work);
    std::freopen("/dev/null", "w", stdout);
    execl(binary.c_str(), binary.c_str(), "--config", "tollmark.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  bool up = false;
  for (int i = 0; i < 200 && !(up = serving(proxy_url + "/health")); ++i)
    std::this_thread::sleep_for(50ms);
  if (!up) {
    std::fprintf(stderr, "tollmark did not come up\n");
    kill(proxy, SIGKILL);
    source_io.stop();
    source_thread.join();
    return 1;
  }

  std::printf("streaming: %zu concurrent streams x %zu chunks\n", streams, chunks);
  // Latency: paced chunks, direct then through the proxy, after a short warm-up.
  source.interval = interval;
  run_streams(proxy_url + "/v1/chat/completions", std::min<std::size_t>(streams, 50));
  RunResult direct = run_streams(source_url + "/v1/chat/completions", streams);
  RunResult relayed = run_streams(proxy_url + "/v1/chat/completions", streams);
  double d50 = percentile_us(direct.latencies, 0.50), d99 = percentile_us(direct.latencies, 0.99);
  double r50 = percentile_us(relayed.latencies, 0.50), r99 = percentile_us(relayed.latencies, 0.99);
  std::printf(
      "  latency per chunk, paced %lld ms: direct p50 %.1f us p99 %.1f us; proxy p50 %.1f us p99 "
      "%.1f us\n",
      static_cast<long long>(interval.count()), d50, d99, r50, r99);
  std::printf("  added by the proxy: p50 %.1f us, p99 %.1f us (target p99 < 50 us)\n", r50 - d50,
              r99 - d99);
  std::printf(
      "  chunks received: direct %zu, proxy %zu of %zu; failed streams: direct %zu, proxy %zu\n",
      direct.chunks, relayed.chunks, streams * chunks, direct.failed, relayed.failed);

  // Throughput: every chunk as fast as it can go.
  source.interval = 0ms;
  RunResult fast_direct = run_streams(source_url + "/v1/chat/completions", streams);
  RunResult fast_relayed = run_streams(proxy_url + "/v1/chat/completions", streams);
  double direct_rate = static_cast<double>(fast_direct.chunks) / fast_direct.seconds;
  double relayed_rate = static_cast<double>(fast_relayed.chunks) / fast_relayed.seconds;
  std::printf(
      "  throughput: direct %.0f chunks/s, proxy %.0f chunks/s, ratio %.2f (target >= 0.8)\n",
      direct_rate, relayed_rate, relayed_rate / direct_rate);
  std::printf("  proxy peak resident memory: %.1f MB (target < 100 MB)\n",
              static_cast<double>(proc_status_kib(proxy, "VmHWM:")) / 1024.0);

  kill(proxy, SIGTERM);
  waitpid(proxy, nullptr, 0);
  source_io.stop();
  source_thread.join();
  std::filesystem::remove_all(work);
  curl_global_cleanup();
  return 0;
}
