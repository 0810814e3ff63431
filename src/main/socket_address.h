#pragma once
// The listening address: an IPv4 address in dotted form and a port, or an IPv6
// address in square brackets (with an optional numeric scope) and a port. Host
// names are not accepted: the proxy binds exactly what it is told.

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tollmark {

// The one message for every malformed address.
inline constexpr const char* kInvalidSocketAddress = "invalid socket address syntax";

Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80"; IPv6 in its shortest form
// with lower-case digits, IPv4-mapped addresses as "::ffff:1.2.3.4".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tollmark
