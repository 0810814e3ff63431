// stand_in_service: the stand-in chat-completions service as a process of its own.
//
//   stand_in_service --script S.json [--port N] [--port-file F] [--record R.jsonl]
//
// Serves on 127.0.0.1 (port N, or a free one), answering by the script (format
// in stand_in_script.h). Once listening it writes the port number to F (written
// under a temporary name and renamed, so a reader never sees half of it). Every
// request received is appended to R as one JSON line. Runs until SIGTERM or
// SIGINT, then exits with 0.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "stand_in_script.h"
#include "stand_in_service.h"

namespace {

int usage() {
  std::cerr << "usage: stand_in_service --script S.json [--port N] [--port-file F] "
               "[--record R.jsonl]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, port_file, record_path;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--script") {
      script_path = value;
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--record") {
      record_path = value;
    } else if (arg == "--port") {
      port = std::strtoul(value.c_str(), nullptr, 10);
      if (port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (script_path.empty()) return usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "stand_in_service: cannot read " << script_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = tollmark::test::parse_stand_in_script(text.str());
  if (!script) {
    std::cerr << "stand_in_service: " << script.error() << "\n";
    return 1;
  }

  // The service's thread inherits this mask, so the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tollmark::test::StandInService service(static_cast<unsigned short>(port));
  tollmark::test::apply_script(*script, service);

  std::ofstream record;
  std::mutex record_mutex;
  if (!record_path.empty()) {
    record.open(record_path, std::ios::binary | std::ios::app);
    if (!record) {
      std::cerr << "stand_in_service: cannot write " << record_path << "\n";
      return 1;
    }
    service.on_request([&](const tollmark::test::RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      record << tollmark::test::recorded_request_json(request) << '\n' << std::flush;
    });
  }

  if (!port_file.empty()) {
    std::string temporary = port_file + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << service.port() << '\n';
      if (!out) {
        std::cerr << "stand_in_service: cannot write " << temporary << "\n";
        return 1;
      }
    }
    if (std::rename(temporary.c_str(), port_file.c_str()) != 0) {
      std::cerr << "stand_in_service: cannot rename " << temporary << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
  }

  int received = 0;
  sigwait(&signals, &received);
  service.on_request(nullptr);
  return 0;
}
