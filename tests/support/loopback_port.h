#pragma once
// Loopback ports for tests that must name a port before anything listens on it
// (a proxy's bind address, an upstream that is down).

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

namespace tollmark::test {

// A TCP socket bound to a free loopback port; gives the socket and its port.
inline std::pair<int, unsigned short> bound_loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

// A loopback port that nothing holds now, below the range the system hands out
// for outgoing connections and for binding to port 0. A port taken with a
// bind to port 0 and closed again is soon handed to another test running at
// the same time, or to an outgoing connection as its local port: the first
// makes a "closed" port answer, the second makes a later bind fail. Below that
// range only another pick of this function can take it, and each pick is
// random.
unsigned short unused_loopback_port();

}  // namespace tollmark::test
