#pragma once
// What the integration tests need around the real binary: a temporary working
// folder, free loopback ports, the binary started with its output captured in
// files, and an HTTP client (libcurl) that speaks HTTP/1.1 or HTTP/2 with
// prior knowledge.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::test {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes a file below the folder, creating the folders on the way.
  void write(const std::string& relative, const std::string& text) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short free_port();

// A listening socket held open for the life of the object.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A limit on open descriptors (RLIMIT_NOFILE).
struct OpenFiles {
  unsigned long soft = 0;
  unsigned long hard = 0;
};

struct ProcessOptions {
  std::vector<std::string> args = {};           // after the program
  std::string cwd = {};                         // working folder
  std::map<std::string, std::string> env = {};  // set on top of a small clean environment
  std::vector<std::string> unset = {};          // removed from that environment
  std::optional<OpenFiles> open_files = {};     // the test's own when not set
};

// The tollmark binary, started with standard output and the error stream
// written to files in `output_dir`; killed when the object goes.
class Process {
 public:
  Process(const ProcessOptions& options, const std::string& output_dir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit code, or nullopt when it still runs after `timeout`. A process
  // ended by a signal gives 128 plus the signal's number.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  void kill();
  pid_t pid() const { return pid_; }
  // The targets of its open descriptors ("socket:[123]", "/dev/null", ...).
  std::vector<std::string> descriptors() const;

  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`; false after `timeout`.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

// Runs the binary to its end and gives what it wrote.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};
Finished run_to_end(const ProcessOptions& options);

struct HttpAnswer {
  long status = 0;
  long http_version = 0;                                     // 11 or 2
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's message when no answer came

  // Every value of a header, in order.
  std::vector<std::string> values(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
};

enum class Protocol { Http1, Http2PriorKnowledge };
const char* protocol_name(Protocol protocol);
// The protocol as a test parameter's name: "Http1", "Http2PriorKnowledge".
std::string protocol_test_name(const ::testing::TestParamInfo<Protocol>& info);

HttpAnswer fetch(Protocol protocol, const std::string& method, const std::string& url,
                 const std::vector<std::string>& request_headers = {},
                 const std::optional<std::string>& body = std::nullopt);

// The same, handing each piece of the body to `on_chunk` as it arrives (it
// may block, which slows the transfer down; false aborts the transfer). The
// answer's `error` tells a body that failed from one that ended.
HttpAnswer fetch_streamed(Protocol protocol, const std::string& method, const std::string& url,
                          const std::vector<std::string>& request_headers,
                          const std::optional<std::string>& body,
                          const std::function<bool(std::string_view)>& on_chunk,
                          std::chrono::milliseconds timeout = 10s);

// Polls "/health" until it answers 200; false after `timeout`.
bool wait_until_serving(unsigned short port, std::chrono::milliseconds timeout = 10s);

// A minimal configuration that binds 127.0.0.1:port, with `extra` appended.
std::string config_text(unsigned short port, const std::string& extra = "");

// A shell command run to its end: its exit status (as pclose gives it) and
// its standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran run(const std::string& command);
// `text` in single quotes for the shell.
std::string shell_quoted(const std::string& text);

// Removes terminal colour codes.
std::string strip_colour(const std::string& text);
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tollmark::test
