// Streaming benchmark: many concurrent server-sent-event streams from a paced
// source on loopback, read directly, through nginx's proxy_pass and through
// tollmark in one run. Each chunk carries the source's send time
// (CLOCK_MONOTONIC, shared by every process on the machine), so the client
// measures every chunk's latency; the figures through a relay less the direct
// ones are what that relay adds. nginx is the reference: what a relay that is
// known to be fast adds on this machine.
//
// As in bench/relay, tollmark and nginx run on the first half of the CPUs
// (one worker for each CPU they may run on) and the source and the client on
// the other half, so that neither takes CPU time from the other. The client is
// a plain asio reader of the chunked event stream: its cost per chunk does not
// grow with the number of streams, and every leg is read by the same code.
//
// Coding agents stream nearly every request, and theirs are large: the run also
// sends the coding agent's 24 KB request (bench/support), streamed, a few at a
// time, and measures the time from writing the request to the first event's
// arrival; what a relay adds to it over direct is read, parsed, classified,
// written and sent on before the upstream sees anything.
//
// A relay adds at least one wake-up of a sleeping thread per chunk, and on a
// virtual machine that alone can take milliseconds. The run measures that
// floor too: a thread blocked in a read on a proxy CPU, woken by writes from a
// load CPU at the chunk rate that one proxy worker sees.
//
//   stream_bench TOLLMARK_BINARY
// Environment: BENCH_STREAMS (default 1000), BENCH_LIGHT_STREAMS (100, the
// lighter load shown beside it), BENCH_CHUNKS (200), BENCH_INTERVAL_MS between
// chunks of a stream in the latency runs (20), BENCH_THROUGHPUT (1; 0 leaves out
// the unpaced runs, for a profile of paced chunks only), BENCH_ROUNDS (3, of
// every leg in turn at each load), BENCH_WAKEUPS (4000, the wake-ups of the
// floor at each load, spread over the rounds), BENCH_FIRST_CHUNKS (2000, the
// agent's requests of the first-chunk runs, spread over the rounds) over
// BENCH_FIRST_CONNECTIONS (8) at a time. Without nginx on the PATH (or in
// /usr/sbin) the nginx leg is left out.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bodies.h"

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
// proxies, the rest for the source and the client (all of them for both when
// there is one CPU).
struct CpuSplit {
  std::vector<std::size_t> proxy, load;
};

CpuSplit split_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  CpuSplit split;
  const std::size_t half = std::max<std::size_t>(1, cpus.size() / 2);
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (i < half) split.proxy.push_back(cpus[i]);
    if (i >= half || cpus.size() == 1) split.load.push_back(cpus[i]);
  }
  return split;
}

cpu_set_t cpu_set(const std::vector<std::size_t>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

std::string cpu_text(const std::vector<std::size_t>& cpus) {
  std::string text;
  for (std::size_t cpu : cpus) {
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  }
  return text;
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
  // Of each stream: from the request's write to its first event's arrival.
  std::vector<int64_t> first_chunks;
  double seconds = 0;
  std::size_t chunks = 0;
  std::size_t failed = 0;

  // Pools another round's figures into these.
  void add(RunResult&& round) {
    latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
    first_chunks.insert(first_chunks.end(), round.first_chunks.begin(), round.first_chunks.end());
    seconds += round.seconds;
    chunks += round.chunks;
    failed += round.failed;
  }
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
    const int64_t written = monotonic_ns();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::array<char, 16384> buffer;
    bool first = true;
    while (!reader.done()) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      const int64_t now = monotonic_ns();
      if (!reader.feed(std::string_view(buffer.data(), n), now)) break;
      if (first && reader.chunks() > 0) {
        thread.result.first_chunks.push_back(now - written);
        first = false;
      }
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
const std::string kShortBody =
    R"({"model":"bench","messages":[{"role":"user","content":"hi"}],"stream":true})";

std::string chat_request(unsigned short port, const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

RunResult run_streams(unsigned short port, std::size_t streams, std::size_t threads,
                      std::chrono::seconds deadline) {
  const std::string request = chat_request(port, kShortBody);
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

// `count` streamed requests of `body` to `port`, `connections` at a time on
// one client thread, each a new connection as in run_streams; every stream's
// time to its first event is kept.
RunResult run_first_chunks(unsigned short port, const std::string& body, std::size_t count,
                           std::size_t connections, std::chrono::seconds deadline) {
  const std::string request = chat_request(port, body);
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  ClientThread part;
  part.result.first_chunks.reserve(count);
  part.open = count;
  std::size_t left = count;
  auto one_after_another = [&]() -> asio::awaitable<void> {
    while (left > 0) {
      --left;
      co_await read_stream(to, request, part);
    }
  };
  for (std::size_t i = 0; i < std::min(connections, count); ++i) {
    asio::co_spawn(part.io, one_after_another(), asio::detached);
  }
  part.io.run_for(deadline);
  part.result.failed += part.open;
  return std::move(part.result);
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

// Waits up to `limit` for a listener on `port`.
bool wait_serving(unsigned short port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!serving(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The full path of `name` on the PATH or in the system folders that a user's
// PATH may leave out; nothing when there is none.
std::optional<std::string> find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The work folder and the processes started in it. Every way out of the
// benchmark stops them: the destructor when main returns or throws, a thread
// that takes SIGINT, SIGTERM and SIGHUP, and the kernel when the benchmark
// dies any other way (each child asks for SIGTERM on its parent's death; an
// nginx master stops its workers on it).
class Lab {
 public:
  Lab()
      : work_(std::filesystem::temp_directory_path() /
              ("tollmark-stream-bench-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    // Blocked before any other thread starts, so that every thread inherits
    // the mask and only the watcher takes these signals.
    sigemptyset(&signals_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, kWatchEnd}) sigaddset(&signals_, signal);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread([this] { watch(); });
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  ~Lab() {
    pthread_kill(watcher_.native_handle(), kWatchEnd);
    watcher_.join();
    std::lock_guard lock(mutex_);
    for (pid_t pid : pids_) end(pid);
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  const std::filesystem::path& work() const { return work_; }

  // Runs `argv` (its program a full path) in the work folder on `cpus`, its
  // standard output to `out`, and its standard error too when `with_stderr`.
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::size_t>& cpus,
              const std::filesystem::path& out, bool with_stderr) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const cpu_set_t set = cpu_set(cpus);
    const std::string dir = work_.string(), out_path = out.string();
    const pid_t parent = getpid();
    std::lock_guard lock(mutex_);
    const pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the parent has threads.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);  // the parent died before the request
      sched_setaffinity(0, sizeof set, &set);
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        if (with_stderr) dup2(fd, STDERR_FILENO);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }

  void stop(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (std::erase(pids_, pid) > 0) end(pid);
  }

 private:
  static constexpr int kWatchEnd = SIGUSR1;

  // SIGTERM, and SIGKILL for one that has not gone within five seconds.
  static void end(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  void watch() {
    int signal = 0;
    sigwait(&signals_, &signal);
    if (signal == kWatchEnd) return;
    std::fprintf(stderr, "stream_bench: stopped by signal %d\n", signal);
    {
      std::lock_guard lock(mutex_);
      for (pid_t pid : pids_) end(pid);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
    _exit(128 + signal);
  }

  std::filesystem::path work_;
  sigset_t signals_{};
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  std::thread watcher_;
};

// The source, run by its own thread until this goes out of scope.
class SourceThread {
 public:
  SourceThread(std::size_t chunks, std::chrono::milliseconds interval)
      : source_{chunks, interval},
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0), true) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, source_.accept(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SourceThread() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Changed only while no stream is open.
  void set_interval(std::chrono::milliseconds interval) { source_.interval = interval; }
  void set_chunks(std::size_t chunks) { source_.chunks = chunks; }

 private:
  asio::io_context io_{1};
  Source source_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void pin_thread(std::size_t cpu) {
  const cpu_set_t set = cpu_set({cpu});
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// `count` wake-ups of a thread blocked in a pipe read on `reader_cpu` by
// writes from `writer_cpu`, `gap` apart on a fixed schedule; each one's time
// from the write to the reader running.
std::vector<int64_t> wakeups(std::size_t reader_cpu, std::size_t writer_cpu, std::size_t count,
                             std::chrono::nanoseconds gap) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::vector<int64_t> latencies;
  latencies.reserve(count);
  std::thread reader([&] {
    pin_thread(reader_cpu);
    int64_t sent = 0;
    while (read(fds[0], &sent, sizeof sent) == sizeof sent) {
      latencies.push_back(monotonic_ns() - sent);
    }
  });
  std::thread writer([&] {
    pin_thread(writer_cpu);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (std::size_t i = 0; i < count; ++i) {
      const int64_t at = due.tv_nsec + gap.count();
      due.tv_sec += at / 1000000000;
      due.tv_nsec = at % 1000000000;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      const int64_t now = monotonic_ns();
      if (write(fds[1], &now, sizeof now) != sizeof now) break;
    }
    close(fds[1]);  // the reader's end of file
  });
  writer.join();
  reader.join();
  close(fds[0]);
  return latencies;
}

// An nginx with `workers` workers on 127.0.0.1:`port` relaying every request
// to the source, each chunk as it comes (no buffering, no cache), over HTTP/1.1
// with idle upstream connections kept, as bench/relay's nginx does.
void write_nginx_conf(const std::filesystem::path& dir, std::size_t workers, unsigned short port,
                      unsigned short source_port) {
  std::filesystem::create_directories(dir / "tmp");
  const std::string d = dir.string();
  std::ofstream conf(dir / "nginx.conf");
  conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid " << d
       << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
       << "events { worker_connections 8192; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 100000000;\n  keepalive_timeout 120s;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << d << "/tmp/" << temp << ";\n";
  }
  conf << "  upstream source {\n    server 127.0.0.1:" << source_port
       << ";\n    keepalive 256;\n    keepalive_requests 100000000;\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    client_body_buffer_size 4m;\n"
       << "    location / {\n"
       << "      proxy_pass http://source;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n"
       << "      proxy_cache off;\n    }\n  }\n}\n";
}

struct Percentiles {
  double p50, p90, p99, p999;
};

Percentiles percentiles(std::vector<int64_t>& values) {
  return {percentile_us(values, 0.50), percentile_us(values, 0.90), percentile_us(values, 0.99),
          percentile_us(values, 0.999)};
}

Percentiles minus(const Percentiles& a, const Percentiles& b) {
  return {a.p50 - b.p50, a.p90 - b.p90, a.p99 - b.p99, a.p999 - b.p999};
}

void print_row(const std::string& name, const Percentiles& p) {
  std::printf("    %-15s p50 %9.1f us  p90 %9.1f us  p99 %9.1f us  p99.9 %9.1f us\n", name.c_str(),
              p.p50, p.p90, p.p99, p.p999);
}

// "a/b" with two decimals, or "-" where b is no basis for a ratio.
std::string ratio(double a, double b) {
  if (!(b > 0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

// The three ways to the source, each run with the same client and pacing.
enum LegIndex { kDirect, kNginx, kTollmark };

struct Leg {
  std::string name;
  unsigned short port = 0;
  bool on = false;
  std::string off_reason;
  RunResult paced, fast;
  Percentiles latency{};
  std::vector<double> round_p99;  // of each round's own chunks
};

void print_leg_counts(const std::array<Leg, 3>& legs, const char* what,
                      std::size_t (*count)(const Leg&)) {
  std::string text;
  for (const Leg& leg : legs) {
    if (!leg.on) continue;
    text += (text.empty() ? "" : ", ") + leg.name + " " + std::to_string(count(leg));
  }
  std::printf("%s%s", what, text.c_str());
}

int run(const char* tollmark) {
  const std::size_t streams = env_number("BENCH_STREAMS", 1000);
  const std::size_t light_streams = env_number("BENCH_LIGHT_STREAMS", 100);
  const std::size_t chunks = env_number("BENCH_CHUNKS", 200);
  const auto interval = std::chrono::milliseconds(env_number("BENCH_INTERVAL_MS", 20));
  const std::size_t rounds = std::max<std::size_t>(1, env_number("BENCH_ROUNDS", 3));
  const std::size_t wakeup_count = env_number("BENCH_WAKEUPS", 4000);
  const bool throughput = env_number("BENCH_THROUGHPUT", 1) != 0;
  const auto deadline = std::chrono::seconds(60) +
                        std::chrono::duration_cast<std::chrono::seconds>(interval * chunks);
  const std::string binary = std::filesystem::absolute(tollmark).string();

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // Set before any thread starts, so that every thread of the load inherits it.
  const CpuSplit cpus = split_cpus();
  const cpu_set_t load_set = cpu_set(cpus.load);
  sched_setaffinity(0, sizeof load_set, &load_set);
  // One thread for the source, the rest of the load's CPUs for the client.
  const std::size_t client_threads = std::max<std::size_t>(1, cpus.load.size() - 1);

  Lab lab;
  SourceThread source(chunks, interval);
  std::array<Leg, 3> legs;
  legs[kDirect].name = "direct";
  legs[kNginx].name = "nginx";
  legs[kTollmark].name = "tollmark";
  legs[kDirect].port = source.port();
  legs[kDirect].on = true;

  // tollmark, with the source as its default upstream; it starts one worker
  // for each CPU it may run on.
  legs[kTollmark].port = free_port();
  legs[kTollmark].on = true;
  {
    std::ofstream config(lab.work() / "tollmark.yaml");
    config << "server:\n  bind: \"127.0.0.1:" << legs[kTollmark].port
           << "\"\n  upstream_url: \"http://127.0.0.1:" << source.port()
           << "/v1\"\nlogging:\n  level: \"warn\"\n";
  }
  const pid_t proxy =
      lab.start({binary, "--config", "tollmark.yaml"}, cpus.proxy, "/dev/null", false);

  // nginx with as many workers on the same CPUs.
  pid_t nginx_pid = -1;
  const auto nginx_dir = lab.work() / "nginx";
  if (auto nginx = find_program("nginx")) {
    legs[kNginx].port = free_port();
    write_nginx_conf(nginx_dir, cpus.proxy.size(), legs[kNginx].port, source.port());
    nginx_pid =
        lab.start({*nginx, "-p", nginx_dir.string() + "/", "-c",
                   (nginx_dir / "nginx.conf").string(), "-e", (nginx_dir / "error.log").string()},
                  cpus.proxy, nginx_dir / "nginx.out", true);
    legs[kNginx].on = true;
  } else {
    legs[kNginx].off_reason = "nginx not found";
  }

  if (!wait_serving(legs[kTollmark].port, 10s)) {
    std::fprintf(stderr, "tollmark did not come up\n");
    return 1;
  }
  if (legs[kNginx].on && !wait_serving(legs[kNginx].port, 10s)) {
    std::fprintf(stderr, "nginx did not come up:\n%s%s", file_text(nginx_dir / "nginx.out").c_str(),
                 file_text(nginx_dir / "error.log").c_str());
    lab.stop(nginx_pid);
    legs[kNginx].on = false;
    legs[kNginx].off_reason = "nginx did not start";
  }

  std::printf(
      "streaming: concurrent streams x %zu chunks; tollmark and nginx with %zu workers each on "
      "CPUs %s, source (1 thread) and client (%zu threads) on CPUs %s\n",
      chunks, cpus.proxy.size(), cpu_text(cpus.proxy).c_str(), client_threads,
      cpu_text(cpus.load).c_str());
  if (!legs[kNginx].on) {
    std::printf("  %s: the nginx leg is left out\n", legs[kNginx].off_reason.c_str());
  }

  // A short warm-up of every leg, paced as the runs are.
  const std::size_t warm_streams = std::min<std::size_t>(streams, 50);
  for (Leg& leg : legs) {
    if (!leg.on) continue;
    RunResult warm = run_streams(leg.port, warm_streams, client_threads, deadline);
    if (warm.failed > 0) {
      std::printf("  warm-up: %zu of %zu streams failed through %s\n", warm.failed, warm_streams,
                  leg.name.c_str());
    }
    if (&leg == &legs[kNginx] && warm.failed == warm_streams) {
      std::fprintf(stderr, "%s", file_text(nginx_dir / "error.log").c_str());
      lab.stop(nginx_pid);
      leg.on = false;
      std::printf("  nginx relays no stream: the nginx leg is left out\n");
    }
  }

  // The clear_refs write sets the peak back to the current size, so that each
  // load shows its own peak.
  auto reset_peak = [&] {
    return static_cast<bool>(std::ofstream("/proc/" + std::to_string(proxy) + "/clear_refs")
                             << "5");
  };

  // The coding agent's streamed request: time to its first event. The source
  // sends its events at once, so what each leg adds is its own work on the
  // request before the upstream answers, and on the first event after.
  const std::size_t first_count = env_number("BENCH_FIRST_CHUNKS", 2000);
  const std::size_t first_connections =
      std::max<std::size_t>(1, env_number("BENCH_FIRST_CONNECTIONS", 8));
  if (first_count > 0) {
    const std::string agent = tollmark::bench::coding_agent_24k_body(true);
    source.set_interval(0ms);
    source.set_chunks(4);
    std::array<RunResult, 3> first{};
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (legs[i].on) (void)run_first_chunks(legs[i].port, agent, 50, first_connections, deadline);
    }
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < legs.size(); ++i) {
        if (!legs[i].on) continue;
        first[i].add(run_first_chunks(legs[i].port, agent, first_count / rounds, first_connections,
                                      deadline));
      }
    }
    std::printf(
        "  coding agent's streamed request (%zu bytes), %zu at a time: time to the first event, "
        "%zu rounds\n",
        agent.size(), first_connections, rounds);
    Percentiles to_first[3]{};
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (!legs[i].on) continue;
      to_first[i] = percentiles(first[i].first_chunks);
      print_row(legs[i].name, to_first[i]);
    }
    Percentiles added[3]{};
    for (std::size_t i = kNginx; i <= kTollmark; ++i) {
      if (!legs[i].on) continue;
      added[i] = minus(to_first[i], to_first[kDirect]);
      print_row(legs[i].name + " added", added[i]);
    }
    if (legs[kNginx].on) {
      const double p50_ratio = added[kNginx].p50 > 0 ? added[kTollmark].p50 / added[kNginx].p50 : 0;
      std::printf("    tollmark/nginx added: p50 %s (target <= 1.5: %s), p99 %s\n",
                  ratio(added[kTollmark].p50, added[kNginx].p50).c_str(),
                  added[kNginx].p50 > 0 && p50_ratio <= 1.5 ? "met" : "MISSED",
                  ratio(added[kTollmark].p99, added[kNginx].p99).c_str());
    } else {
      std::printf("    tollmark/nginx added: not measured (%s)\n", legs[kNginx].off_reason.c_str());
    }
    std::printf("    streams measured: ");
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (!legs[i].on) continue;
      std::printf("%s%s %zu", i == 0 ? "" : ", ", legs[i].name.c_str(),
                  first[i].first_chunks.size());
    }
    std::printf(" of %zu; failed:", rounds * (first_count / rounds));
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (legs[i].on) std::printf(" %s %zu", legs[i].name.c_str(), first[i].failed);
    }
    std::printf("\n");
    source.set_chunks(chunks);
  }

  Percentiles heavy_added[3]{};
  Percentiles heavy_floor{};
  for (std::size_t load : {light_streams, streams}) {
    if (load == 0) continue;
    const bool peak_of_load = reset_peak();

    // Latency: paced chunks. The rounds take every leg in turn, the floor
    // too, so that a passing disturbance of the shared machine falls on all of
    // them alike; each one's figures are pooled over the rounds.
    // The floor runs at the chunk rate that one proxy worker sees at this load.
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(interval) *
                     static_cast<int64_t>(cpus.proxy.size()) / static_cast<int64_t>(load);
    std::vector<int64_t> floor_latencies;
    source.set_interval(interval);
    for (Leg& leg : legs) {
      leg.paced = {};
      leg.round_p99.clear();
    }
    for (std::size_t round = 0; round < rounds; ++round) {
      for (Leg& leg : legs) {
        if (!leg.on) continue;
        RunResult part = run_streams(leg.port, load, client_threads, deadline);
        leg.round_p99.push_back(percentile_us(part.latencies, 0.99));
        leg.paced.add(std::move(part));
      }
      auto part = wakeups(cpus.proxy.front(), cpus.load.front(), wakeup_count / rounds, gap);
      floor_latencies.insert(floor_latencies.end(), part.begin(), part.end());
    }
    for (Leg& leg : legs) leg.latency = percentiles(leg.paced.latencies);
    const Percentiles floor = percentiles(floor_latencies);

    std::printf("  %zu streams, paced %lld ms (%.0f chunks/s): latency per chunk, %zu rounds\n",
                load, static_cast<long long>(interval.count()),
                1000.0 * static_cast<double>(load) / static_cast<double>(interval.count()), rounds);
    for (const Leg& leg : legs) {
      if (leg.on) print_row(leg.name, leg.latency);
    }
    Percentiles added[3]{};
    for (std::size_t i = kNginx; i <= kTollmark; ++i) {
      if (!legs[i].on) continue;
      added[i] = minus(legs[i].latency, legs[kDirect].latency);
      print_row(legs[i].name + " added", added[i]);
    }
    // One disturbed round shows here rather than only in the pooled figures.
    std::printf("    added p99 by round:");
    for (std::size_t i = kNginx; i <= kTollmark; ++i) {
      if (!legs[i].on) continue;
      std::printf("%s %s", i == kNginx || !legs[kNginx].on ? "" : ";", legs[i].name.c_str());
      for (std::size_t round = 0; round < rounds; ++round) {
        std::printf(" %.1f", legs[i].round_p99[round] - legs[kDirect].round_p99[round]);
      }
    }
    std::printf(" us\n");
    if (legs[kNginx].on) {
      std::printf("    tollmark/nginx added: p50 %s, p99 %s\n",
                  ratio(added[kTollmark].p50, added[kNginx].p50).c_str(),
                  ratio(added[kTollmark].p99, added[kNginx].p99).c_str());
    } else {
      std::printf("    tollmark/nginx added: not measured (%s)\n", legs[kNginx].off_reason.c_str());
    }
    std::printf(
        "    wake-up floor: a read on CPU %zu woken from CPU %zu every %.0f us (%zu wake-ups): "
        "p50 %.1f us  p99 %.1f us\n",
        cpus.proxy.front(), cpus.load.front(), static_cast<double>(gap.count()) / 1000.0,
        floor_latencies.size(), floor.p50, floor.p99);
    print_leg_counts(legs,
                     "    chunks received: ", [](const Leg& leg) { return leg.paced.chunks; });
    std::printf(" of %zu", rounds * load * chunks);
    print_leg_counts(legs, "; failed streams: ", [](const Leg& leg) { return leg.paced.failed; });
    std::printf("\n");

    // Throughput: every chunk as fast as it can go.
    if (throughput) {
      source.set_interval(0ms);
      for (Leg& leg : legs) leg.fast = {};
      for (std::size_t round = 0; round < rounds; ++round) {
        for (Leg& leg : legs) {
          if (leg.on) leg.fast.add(run_streams(leg.port, load, client_threads, deadline));
        }
      }
      auto rate = [](const Leg& leg) {
        return static_cast<double>(leg.fast.chunks) / leg.fast.seconds;
      };
      std::printf("    throughput unpaced:");
      for (const Leg& leg : legs) {
        if (leg.on) std::printf(" %s %.0f chunks/s,", leg.name.c_str(), rate(leg));
      }
      std::printf(" tollmark/direct %s (target >= 0.8), tollmark/nginx %s",
                  ratio(rate(legs[kTollmark]), rate(legs[kDirect])).c_str(),
                  legs[kNginx].on ? ratio(rate(legs[kTollmark]), rate(legs[kNginx])).c_str() : "-");
      print_leg_counts(legs, "; failed streams: ", [](const Leg& leg) { return leg.fast.failed; });
      std::printf("\n");
    }
    std::printf("    tollmark peak resident memory%s: %.1f MB (target < 100 MB)\n",
                peak_of_load ? " in these runs" : " since its start",
                static_cast<double>(proc_status_kib(proxy, "VmHWM:")) / 1024.0);
    if (load == streams) {
      std::copy(std::begin(added), std::end(added), std::begin(heavy_added));
      heavy_floor = floor;
    }
  }

  if (streams > 0) {
    const double added_p99 = heavy_added[kTollmark].p99;
    std::printf("  target: added p99 < 50 us at %zu streams: tollmark %.1f us, %s\n", streams,
                added_p99, added_p99 < 50 ? "met" : "MISSED");
    std::printf("  reference at %zu streams: ", streams);
    if (legs[kNginx].on) {
      std::printf("nginx adds %.1f us at p99 (tollmark/nginx %s)", heavy_added[kNginx].p99,
                  ratio(added_p99, heavy_added[kNginx].p99).c_str());
    } else {
      std::printf("nginx not measured (%s)", legs[kNginx].off_reason.c_str());
    }
    std::printf("; one bare wake-up across CPUs takes %.1f us at p99 on this machine",
                heavy_floor.p99);
    if (heavy_floor.p99 >= 50) {
      std::printf(", above the target by itself, and a relay adds one such wake-up to every chunk");
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_bench TOLLMARK_BINARY\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_bench: %s\n", e.what());
    return 1;
  }
}
