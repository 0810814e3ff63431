/*
 * Checks parsing of numeric socket addresses, IPv4 as "address:port" and IPv6 as "[address]:port",
 * and their formatting back to text. It also checks bind_address, which runs the config's
 * server.bind through the same parser. Every refusal gives one fixed error text, which
 * bind_address wraps in a config validation error.
 */
#include "main/socket_address.h"

#include <gtest/gtest.h>

#include "main/startup.h"

namespace tollmark {
namespace {

// Formatting lower-cases hex digits, drops leading zeros of the port and collapses the first
// longest run of zero groups to "::". A lone zero group stays written out, and a numeric scope
// after % is kept.
TEST(SocketAddress, AcceptsAddressesWithPortsAndWritesThemInTheUsualForm) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"127.0.0.1:0080", "127.0.0.1:80"},  // leading zeros in the port are fine
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:9", "[::]:9"},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},  // first longest zero run
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},   // a single zero stays
      {"[::ffff:192.168.0.1]:80", "[::ffff:192.168.0.1]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
  };
  for (const Case& c : cases) {
    auto endpoint = parse_socket_address(c.text);
    ASSERT_TRUE(endpoint.ok()) << c.text;
    EXPECT_EQ(format_socket_address(*endpoint), c.shown);
  }
}

// Refused: host names, missing or empty ports, ports above 65535 or with a sign, surrounding
// blanks, an octet with a leading zero or above 255, the wrong number of IPv4 parts, unbracketed
// IPv6, IPv4 in brackets, an empty or non-numeric scope, two "::", and a five-digit group.
TEST(SocketAddress, RefusesHostNamesMissingPortsAndBadNumbers) {
  const char* cases[] = {
      "localhost:8080",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.01:80",
      "256.0.0.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "::1:8080",
      "[::1]",
      "[::1]8080",
      "[127.0.0.1]:80",
      "[::1:80",
      "[fe80::1%]:80",
      "[fe80::1%x]:80",
      "[1::2::3]:80",
      "",
      ":80",
      "[12345::1]:80",
      "127.0.0.1:99999999999999",
  };
  for (const char* text : cases) {
    auto endpoint = parse_socket_address(text);
    ASSERT_FALSE(endpoint.ok()) << text;
    EXPECT_EQ(endpoint.error(), "invalid socket address syntax");
  }
}

// Start-up reads `server.bind` before it builds the state.
TEST(BindAddress, ParsesTheBindAddressOrFailsWithTheConfigCase) {
  // The debug form nests the parser's text inside Config and Validation wrappers, so the whole
  // chain is compared as one string.
  Config config;
  config.server.bind = "[::1]:9090";
  auto address = bind_address(config);
  ASSERT_TRUE(address.ok());
  EXPECT_TRUE(address->address().is_v6());
  EXPECT_EQ(address->port(), 9090);

  for (const char* bind : {"localhost:8080", "127.0.0.1", "127.0.0.1:65536"}) {
    config.server.bind = bind;
    auto failed = bind_address(config);
    ASSERT_FALSE(failed.ok()) << bind;
    EXPECT_EQ(failed.error().debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
}

}  // namespace
}  // namespace tollmark
