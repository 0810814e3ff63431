// Opens N keep-alive connections to a server on 127.0.0.1, answers one
// request on each, and reports the server's resident memory before and while
// they are all open. Bounded: it closes everything and exits when done.
//
//   hold_connections PORT COUNT PID [PATH]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long resident_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One request and its whole answer (header and Content-Length body).
bool round_trip(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::string answer;
  char buffer[4096];
  while (true) {
    size_t header_end = answer.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      size_t length = 0;
      size_t at = answer.find("ontent-Length:");
      if (at == std::string::npos) at = answer.find("ontent-length:");
      if (at != std::string::npos) length = std::strtoul(answer.c_str() + at + 14, nullptr, 10);
      if (answer.size() >= header_end + 4 + length) return answer.rfind("HTTP/1.1 200", 0) == 0;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT PID [PATH]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::string pid = argv[3];
  std::string path = argc > 4 ? argv[4] : "/health";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  std::printf("rss_idle_kib=%ld\n", resident_kib(pid));
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !round_trip(fd, request)) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    sockets.push_back(fd);
  }
  usleep(300 * 1000);  // let the server settle after the last answer
  // A second request on every connection shows they are all still open.
  int alive = 0;
  for (int fd : sockets) alive += round_trip(fd, request) ? 1 : 0;
  std::printf("open_connections=%d\n", alive);
  std::printf("rss_open_kib=%ld\n", resident_kib(pid));
  for (int fd : sockets) close(fd);
  return alive == count ? 0 : 1;
}
