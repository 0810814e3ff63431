#pragma once
// The soak run's HTTP/2 client: prior knowledge over plain TCP, several
// requests multiplexed on one connection, each of which can be left mid-way
// with an RST_STREAM or by dropping the whole connection with a TCP reset.
// Every connection runs on the io_context it was started on.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollmark::soak {

// What the client does once a piece of an answer's body has arrived.
enum class H2Next { Read, ResetStream, DropConnection };

// How a request ended.
enum class H2End {
  Open,            // not yet
  Complete,        // the server ended the stream
  Reset,           // the server reset the stream (see `reset_code`)
  Left,            // the client left it: a stream reset or a dropped connection
  ConnectionLost,  // the connection broke or ended before the stream did
  TimedOut,        // the connection's time limit passed first
};

const char* describe(H2End end);

struct H2Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // after the pseudo-headers
  std::string body;                                          // POST when not empty, GET otherwise
  // Called with each piece of the body as it arrives (already in `received`).
  std::function<H2Next(std::string_view)> on_data;

  int status = 0;  // of the answer's headers; 0 when none came
  std::string received;
  H2End end = H2End::Open;
  std::uint32_t reset_code = 0;  // of the server's RST_STREAM
};

// Opens one connection to `server` and sends every request on it at once;
// those beyond the server's stream limit wait for a free stream. Each request
// has ended when the io_context runs out of work; the requests must outlive that.
void start_h2_connection(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
                         std::vector<H2Request*> requests, std::chrono::seconds time_limit);

}  // namespace tollmark::soak
