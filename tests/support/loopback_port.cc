#include "loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace tollmark::test {

namespace {

// The lowest port of the range handed out for outgoing connections.
unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low) return low;
  return 32768;  // the usual default
}

// True when a listener could be put on the port now. No address reuse: a port
// with a socket in any state, TIME-WAIT included, is passed over.
bool can_listen(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

unsigned short unused_loopback_port() {
  static const unsigned high = ephemeral_low() - 1;
  static const unsigned low = high >= 11000 ? 10000 : 1024;
  if (high <= low) throw std::runtime_error("no loopback port range below the ephemeral ports");
  thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<unsigned short>(in_range(pick));
    if (can_listen(port)) return port;
  }
  throw std::runtime_error("no unused loopback port found");
}

}  // namespace tollmark::test
