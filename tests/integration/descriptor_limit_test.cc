// Start-up under a low limit on open descriptors: a low soft limit is raised
// to the hard one, a hard limit too low for the workers ends start-up with an
// error instead of a proxy that takes no connection, and the HTTP clients
// that no request uses hold no descriptor.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace tollmark::test {
namespace {

// The binary's workers: one per processor that it may run on, which it
// inherits from the test.
unsigned workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// What start-up asks of the limit: 8 for the process and 7 for each worker.
unsigned long needed(unsigned workers) {
  return 8 + 7ul * workers;
}

// The soft and the hard limit on open files that /proc shows for `pid`.
std::optional<std::pair<std::string, std::string>> open_files_limit(pid_t pid) {
  const std::string name = "Max open files";
  for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/limits"))) {
    if (!line.starts_with(name)) continue;
    std::istringstream words(line.substr(name.size()));
    std::pair<std::string, std::string> limit;
    words >> limit.first >> limit.second;
    return limit;
  }
  return std::nullopt;
}

std::size_t sockets_of(const std::vector<std::string>& descriptors) {
  return static_cast<std::size_t>(
      std::count_if(descriptors.begin(), descriptors.end(),
                    [](const std::string& target) { return target.starts_with("socket:"); }));
}

std::string listed(const std::vector<std::string>& descriptors) {
  std::string out;
  for (const auto& target : descriptors) out += target + "\n";
  return out;
}

TEST(DescriptorLimit, ALowSoftLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) GTEST_SKIP() << "the tests' own hard limit is " << own.rlim_max;
  TempDir cwd;
  unsigned short port = free_port();
  cwd.write("tollmark.yaml", config_text(port));
  Process proxy({.cwd = cwd.path(), .open_files = OpenFiles{64, own.rlim_max}}, cwd.path());
  ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
  auto limit = open_files_limit(proxy.pid());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, std::to_string(own.rlim_max));
  EXPECT_EQ(limit->second, std::to_string(own.rlim_max));
}

TEST(DescriptorLimit, AHardLimitTooLowForTheWorkersEndsStartUp) {
  const unsigned n = workers();
  ASSERT_GT(n, 0u);
  struct Case {
    const char* what;
    unsigned long limit;
    bool serves;
  };
  const Case cases[] = {
      {"far too low", 12, false},
      {"one short", needed(n) - 1, false},
      {"just enough", needed(n), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cwd;
    unsigned short port = free_port();
    cwd.write("tollmark.yaml", config_text(port));
    ProcessOptions options{
        .cwd = cwd.path(), .env = {{"NO_COLOR", "1"}}, .open_files = OpenFiles{c.limit, c.limit}};
    if (c.serves) {
      Process proxy(options, cwd.path());
      ASSERT_TRUE(wait_until_serving(port)) << proxy.err();
      EXPECT_EQ(proxy.out().find("accept error"), std::string::npos) << proxy.out();
      continue;
    }
    Finished run = run_to_end(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");  // before logging exists
    EXPECT_EQ(run.err, "Error: Io(Error { kind: Other, message: \"too few file descriptors for " +
                           std::to_string(n) + (n == 1 ? " worker: " : " workers: ") +
                           std::to_string(needed(n)) + " are needed, and the limit is " +
                           std::to_string(c.limit) +
                           "; raise it (ulimit -n) or run on fewer processors (taskset)\" })\n");
  }
}

// Start-up builds three HTTP clients, each with a driver for every worker,
// and two of them never carry a request; none of them holds a descriptor
// before its first request. The listener is bound last: once it is there,
// it is the one socket of the process until a client connects.
TEST(DescriptorLimit, TheClientsHoldNoDescriptorBeforeTheirFirstRequest) {
  TempDir cwd;
  unsigned short port = free_port();
  cwd.write("tollmark.yaml", config_text(port));
  Process proxy({.cwd = cwd.path()}, cwd.path());
  ASSERT_TRUE(proxy.wait_for_out("proxy server on")) << proxy.err();
  std::vector<std::string> descriptors = proxy.descriptors();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       sockets_of(descriptors) == 0 && std::chrono::steady_clock::now() < until;
       descriptors = proxy.descriptors()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sockets_of(descriptors), 1u) << listed(descriptors);
  EXPECT_TRUE(wait_until_serving(port)) << proxy.err();
}

}  // namespace
}  // namespace tollmark::test
