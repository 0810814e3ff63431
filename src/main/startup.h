#pragma once
// Start-up in its fixed order: the limit on open descriptors, the event loop,
// the command line, the configuration, logging, the shared state, the router
// and the listener; then serving, which does not end by itself.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "main/args.h"
#include "platform/event_loop.h"
#include "platform/http/server/http_server.h"
#include "platform/result.h"
#include "server/app_state.h"

namespace tollmark {

// Why start-up stopped: the line written on the error stream and the exit
// code (1 for too few descriptors or an error of the configuration, the state
// or the listener; 101 for a fatal failure).
struct StartupFailure {
  int exit_code = 1;
  std::string text;
};

// `server.bind` read as the address to listen on; a malformed one is
// Config(Validation("Invalid bind address: invalid socket address syntax")).
Result<boost::asio::ip::tcp::endpoint, ProxyError> bind_address(const Config& config);

// Builds the router on a copy of the state, logs the listening line, binds and
// starts serving: the listener on `io`, the connections spread over `workers`.
// The server runs until the process ends.
Result<std::unique_ptr<http::HttpServer>, StartupFailure> run_server(
    const AppState& state, const boost::asio::ip::tcp::endpoint& address,
    boost::asio::io_context& io, const std::vector<boost::asio::io_context*>& workers);

// The steps after the command line; returns only when start-up fails.
StartupFailure main_body(const Args& args, EventLoop& loop);

// The whole process: returns its exit code.
int run_process(const std::vector<std::string>& argv);

}  // namespace tollmark
