#pragma once
// The reachability probe: after a streamed request could not be sent to a
// remote upstream, one plain TCP connection to the upstream's host tells in
// the log whether the host is reachable at all. Nothing waits for it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// The probe address of the URL a send went to: the host that the HTTP client
// reads from it, a colon, and the port that the URL names, else 443. User
// information, query and fragment are no part of it. Nothing when the client
// reads no host from the URL: a send to it never reached the network.
std::optional<std::string> probe_address(const std::string& url);

// Starts `tcp_probe` on a copy of the address as a detached task of its own
// strand on `executor` and returns at once.
void spawn_tcp_probe(const boost::asio::any_io_executor& executor, std::string_view address);

// One connection attempt to "host:port" (name lookup included) within `limit`,
// and one log line: reachable, unreachable with the error, or timed out. The
// connection is closed at once. Runs on a strand: the executor it is started
// on must not run it on two threads at once.
boost::asio::awaitable<void> tcp_probe(std::string address,
                                       std::chrono::milliseconds limit = kProbeTimeLimit);

}  // namespace tollmark
