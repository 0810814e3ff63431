#include "main/startup.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "config/load.h"
#include "main/socket_address.h"
#include "main/styled_text.h"
#include "platform/descriptor_limit.h"
#include "platform/log/log.h"
#include "platform/log/log_setup.h"
#include "platform/thread_number.h"
#include "server/chat/chat_route.h"
#include "server/router.h"
#include "server/version.h"

namespace tollmark {
namespace {

void write_all(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One worker per logical processor that the process may run on, so that a CPU
// affinity set from outside (taskset, a container's CPU set) also sets the
// number of workers.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}

StartupFailure error_line(const std::string& debug_form) {
  return StartupFailure{1, "Error: " + debug_form};
}

// The descriptors that serving counts on, checked before anything is built.
// For the process: its three standard streams, the listener, the log file,
// and three for looking up a name (the resolver's files and its socket).
constexpr std::uint64_t kDescriptorsOfTheProcess = 8;
// For each worker: its event loop's three (epoll, eventfd, timerfd), the two
// of curl's multi handle once a request goes through curl, and one request at
// a time: the client's connection and the upstream's. Short of these a worker
// may not take a single request, and a proxy started so logs accept errors
// and answers nothing; start-up ends instead.
constexpr std::uint64_t kDescriptorsPerWorker = 7;

// Raises the soft limit on descriptors to the hard one; fails when even that
// is short of what `workers` need.
std::optional<StartupFailure> make_room_for(unsigned workers) {
  const auto limit = raise_descriptor_limit();
  const std::uint64_t needed = kDescriptorsOfTheProcess + kDescriptorsPerWorker * workers;
  if (!limit || limit->soft >= needed) return std::nullopt;
  std::string text = "too few file descriptors for " + std::to_string(workers) +
                     (workers == 1 ? " worker: " : " workers: ") + std::to_string(needed) +
                     " are needed, and the limit is " + std::to_string(limit->soft) +
                     "; raise it (ulimit -n) or run on fewer processors (taskset)";
  return error_line(ProxyError::io(IoError::simple("Other", std::move(text))).debug());
}

int exit_with(const StartupFailure& failure) {
  write_all(stderr, failure.text + "\n");
  return failure.exit_code;
}

}  // namespace

Result<boost::asio::ip::tcp::endpoint, ProxyError> bind_address(const Config& config) {
  auto address = parse_socket_address(config.server.bind);
  if (!address) {
    return err(ProxyError::config(
        ConfigError::validation("Invalid bind address: " + std::move(address).error())));
  }
  return *address;
}

Result<std::unique_ptr<http::HttpServer>, StartupFailure> run_server(
    const AppState& state, const boost::asio::ip::tcp::endpoint& address,
    boost::asio::io_context& io, const std::vector<boost::asio::io_context*>& workers) {
  auto shared = state.clone();
  if (!shared)
    return err(StartupFailure{101, "Failed to clone pipeline: " + shared.error().debug()});
  http::Handler router =
      build_router(std::make_shared<const AppState>(std::move(*shared)), chat_route);

  // Written before binding, so that it is there also when binding fails.
  log::info("tollmark::server", "Starting TOLLMARK proxy server on {}",
            format_socket_address(address));
  auto server = http::HttpServer::bind(io, address, {}, workers);
  if (!server) return err(error_line(ProxyError::io(std::move(server).error()).debug()));
  (*server)->start(std::move(router));
  return std::move(*server);
}

StartupFailure main_body(const Args& args, EventLoop& loop) {
  // Logging does not exist yet: nothing of the loading reaches any output.
  auto config = load_config(args.config);
  if (!config) return error_line(config.error().debug());

  std::string filter = args.log_level ? *args.log_level : config->logging.level;
  auto installed = log::install_logging(filter, config->logging.file);
  if (!installed) return StartupFailure{101, installed.error()};

  log::info("tollmark", "Starting TOLLMARK v{}", kVersion);
  log::info("tollmark", "Configuration loaded from: {}", args.config);

  auto address = bind_address(*config);
  if (!address) return error_line(address.error().debug());
  auto state = AppState::create(std::move(*config), loop.contexts());
  if (!state) return error_line(state.error().debug());

  auto server = run_server(*state, *address, loop.context(), loop.contexts());
  if (!server) return std::move(server).error();
  loop.wait();  // serving never ends by itself
  return StartupFailure{1, "Error: serving ended"};
}

int run_process(const std::vector<std::string>& argv) {
  thread_number();  // the main thread is number 1 in log lines

  // Before the event loop, which is the first to need descriptors.
  const unsigned workers = available_processors();
  if (auto short_of = make_room_for(workers)) return exit_with(*short_of);

  auto loop = EventLoop::create(workers);
  if (!loop) {
    write_all(stderr, "Failed building the Runtime: " + loop.error().debug() + "\n");
    return 101;
  }

  auto args = parse_args(argv);
  if (!args) {
    const ArgsExit& exit = args.error();
    FILE* stream = exit.to_stdout ? stdout : stderr;
    auto getenv = [](const char* name) -> const char* { return std::getenv(name); };
    write_all(stream, exit.text.render(stream_wants_colour(isatty(fileno(stream)) != 0, getenv)));
    return exit.exit_code;
  }

  return exit_with(main_body(*args, **loop));
}

}  // namespace tollmark
