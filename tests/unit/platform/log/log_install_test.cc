// Installation is once per process: each of these tests needs a process of its
// own, which CTest gives every test. Run by hand all at once, the tests after
// the first are skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "platform/log/log.h"
#include "platform/log/log_setup.h"
#include "platform/thread_number.h"

namespace tollmark::log {
namespace {

using namespace test_support;

#define INSTALL_OR_SKIP(installation)                                                  \
  do {                                                                                 \
    auto installed = installation;                                                     \
    if (!installed && installed.error() == "failed to set global default subscriber")  \
      GTEST_SKIP() << "logging is installed in this process already; run under CTest"; \
    ASSERT_TRUE(installed) << installed.error();                                       \
  } while (false)

std::string thread_field() {
  return fmt::format("ThreadId({:02})", thread_number());
}

TEST(LogInstall, NothingPassesBeforeInstallation) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(enabled(Level::Error, "tollmark"));
  EXPECT_EQ(most_verbose_level(), std::nullopt);
  error("tollmark", "lost {}", 1);
  emit(Level::Error, "tollmark", "lost too");
  flush_logs();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LogInstall, FilteredLinesOnStandardOutputAndInTheFile) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  ManualClock clock(utc(2026, 12, 15, 9, 42, 7, 12345));
  ::testing::internal::CaptureStdout();
  INSTALL_OR_SKIP(install_logging(LogSetup{.filter_text = "warn,tollmark::server=info",
                                           .file = dir / "logs/tollmark.log",
                                           .clock = clock.clock()}));
  EXPECT_TRUE(enabled(Level::Info, "tollmark::server"));
  EXPECT_FALSE(enabled(Level::Info, "tollmark"));
  EXPECT_EQ(most_verbose_level(), Level::Info);

  info("tollmark", "Starting TOLLMARK v{}", "0.1.0");
  info("tollmark::server", "Starting TOLLMARK proxy server on {}", "127.0.0.1:8080");
  debug("tollmark::server", "hidden");
  warn("tollmark", "careful: {}", 3);
  emit(Level::Info, "h2::codec", "hidden: a bridge's event passes the same filter");
  emit(Level::Error, "h2::codec", "bridged");
  flush_logs();

  const std::string time = "2026-12-15T09:42:07.012345Z";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            time + "  INFO " + thread_field() +
                " tollmark::server: Starting TOLLMARK proxy server on 127.0.0.1:8080\n" + time +
                "  WARN " + thread_field() + " tollmark: careful: 3\n" + time + " ERROR " +
                thread_field() + " h2::codec: bridged\n");
  EXPECT_EQ(read_file(dir / "logs/tollmark.log.2026-12-15"),
            time + "  INFO tollmark::server: Starting TOLLMARK proxy server on 127.0.0.1:8080\n" +
                time + "  WARN tollmark: careful: 3\n" + time + " ERROR h2::codec: bridged\n");
}

TEST(LogInstall, ColourCodesOnBothOutputsWhenNoColorIsEmpty) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(setenv("NO_COLOR", "", 1), 0);
  ManualClock clock(utc(2026, 12, 15, 9, 42, 7, 12345));
  ::testing::internal::CaptureStdout();
  INSTALL_OR_SKIP(install_logging(
      LogSetup{.filter_text = "info", .file = dir / "t.log", .clock = clock.clock()}));
  // Set-up decided already: a later change does not count.
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  info("tollmark", "Starting");
  flush_logs();
  const std::string time = "\x1b[2m2026-12-15T09:42:07.012345Z\x1b[0m \x1b[32m INFO\x1b[0m ";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            time + thread_field() + " \x1b[2mtollmark:\x1b[0m Starting\n");
  EXPECT_EQ(read_file(dir / "t.log.2026-12-15"), time + "\x1b[2mtollmark:\x1b[0m Starting\n");
  unsetenv("NO_COLOR");
}

TEST(LogInstall, EmptyFilterPassesNothing) {
  ::testing::internal::CaptureStdout();
  INSTALL_OR_SKIP(install_logging(LogSetup{.filter_text = ""}));
  EXPECT_FALSE(enabled(Level::Error, "tollmark"));
  EXPECT_EQ(most_verbose_level(), std::nullopt);
  error("tollmark", "not shown");
  emit(Level::Error, "tollmark", "not shown either");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LogInstall, UnreadableFilterIsInfo) {
  INSTALL_OR_SKIP(install_logging("info=loud", std::nullopt));
  EXPECT_TRUE(enabled(Level::Info, "tollmark"));
  EXPECT_TRUE(enabled(Level::Error, "anything"));
  EXPECT_FALSE(enabled(Level::Debug, "tollmark"));
}

TEST(LogInstall, InstallingTwiceFails) {
  auto first = install_logging("info", std::nullopt);
  if (!first) GTEST_SKIP() << first.error();
  auto second = install_logging("debug", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "failed to set global default subscriber");
  // The first installation stays as it was.
  EXPECT_FALSE(enabled(Level::Debug, "tollmark"));
  EXPECT_TRUE(enabled(Level::Info, "tollmark"));
}

TEST(LogInstall, FileThatCannotBeOpenedFailsInstallation) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ManualClock clock(utc(2026, 12, 15));
  std::filesystem::create_directory(dir / "t.log.2026-12-15");
  auto installed = install_logging(
      LogSetup{.filter_text = "info", .file = dir / "t.log", .clock = clock.clock()});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "initializing rolling file appender failed: " +
                                   (dir / "t.log.2026-12-15") + ": Is a directory (os error 21)");
}

TEST(LogInstall, FullFileQueueDropsFileLinesButNotStandardOutput) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  ManualClock clock(utc(2026, 12, 15));
  ::testing::internal::CaptureStdout();
  INSTALL_OR_SKIP(install_logging(LogSetup{.filter_text = "info",
                                           .file = dir / "t.log",
                                           .clock = clock.clock(),
                                           .file_queue_limit = 2,
                                           .file_writer_paused = true}));
  for (int i = 1; i <= 4; ++i) info("tollmark", "line {}", i);
  flush_logs();
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()).size(), 4u);
  const auto in_file = lines_of(read_file(dir / "t.log.2026-12-15"));
  ASSERT_EQ(in_file.size(), 2u);
  EXPECT_NE(in_file[0].find("tollmark: line 1"), std::string::npos);
  EXPECT_NE(in_file[1].find("tollmark: line 2"), std::string::npos);
}

TEST(LogInstall, ConcurrentEmittersWriteWholeLines) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  ManualClock clock(utc(2026, 12, 15, 9));
  ::testing::internal::CaptureStdout();
  INSTALL_OR_SKIP(install_logging(
      LogSetup{.filter_text = "info", .file = dir / "t.log", .clock = clock.clock()}));
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string filler(500, 'x');  // long lines, more likely to be torn
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&filler, t] {
      thread_number();
      for (int i = 0; i < kLines; ++i) info("tollmark::server", "{} {} {}", t, i, filler);
    });
  }
  for (auto& thread : threads) thread.join();
  flush_logs();
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  const auto file = lines_of(read_file(dir / "t.log.2026-12-15"));

  // Every line is whole: the fixed fields, "<emitter> <index> " and the filler.
  const std::string head = "2026-12-15T09:00:00.000000Z  INFO ";
  const std::string tail = " " + filler;
  const auto check = [&](const std::vector<std::string>& lines, bool with_thread) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> thread_of(kThreads);
    for (const std::string& line : lines) {
      ASSERT_EQ(line.rfind(head, 0), 0u) << line;
      std::string_view rest = std::string_view(line).substr(head.size());
      std::string thread;
      if (with_thread) {
        const std::size_t close = rest.find(") ");
        ASSERT_EQ(rest.rfind("ThreadId(", 0), 0u) << line;
        ASSERT_NE(close, std::string_view::npos) << line;
        thread = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 2);
      }
      ASSERT_EQ(rest.rfind("tollmark::server: ", 0), 0u) << line;
      rest.remove_prefix(std::string_view("tollmark::server: ").size());
      ASSERT_GE(rest.size(), tail.size()) << line;
      ASSERT_EQ(rest.substr(rest.size() - tail.size()), tail) << line;
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(std::string(rest.substr(0, rest.size() - tail.size())).c_str(), "%d %d",
                            &t, &i),
                2)
          << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const auto emitter = static_cast<std::size_t>(t);
      EXPECT_EQ(i, next[emitter]++) << line;
      if (with_thread) {
        // Each emitter keeps one thread number of its own.
        if (thread_of[emitter].empty()) thread_of[emitter] = thread;
        EXPECT_EQ(thread, thread_of[emitter]);
      }
    }
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  };
  check(out, true);
  check(file, false);
}

TEST(LogInstall, BrokenStandardOutputLosesTheLineAndNothingElse) {
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  ManualClock clock(utc(2026, 12, 15));
  INSTALL_OR_SKIP(install_logging(
      LogSetup{.filter_text = "info", .file = dir / "t.log", .clock = clock.clock()}));

  // Standard output becomes a pipe that nobody reads.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipe_ends[1], STDOUT_FILENO), 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  info("tollmark", "into a broken pipe");
  dup2(saved, STDOUT_FILENO);
  close(saved);

  ::testing::internal::CaptureStdout();
  info("tollmark", "still serving");
  flush_logs();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("tollmark: still serving\n"),
            std::string::npos);
  const auto file = lines_of(read_file(dir / "t.log.2026-12-15"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("tollmark: into a broken pipe"), std::string::npos);
  EXPECT_NE(file[1].find("tollmark: still serving"), std::string::npos);
}

TEST(LogInstall, QueuedFileLinesAreWrittenAtNormalExit) {
  // The default death test style forks, so the child writes into this test's folder.
  ScratchFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string base = dir / "t.log";
  ManualClock clock(utc(2026, 12, 15));
  EXPECT_EXIT(
      {
        // The writer takes nothing until the process exits.
        auto installed = install_logging(LogSetup{.filter_text = "info",
                                                  .file = base,
                                                  .clock = clock.clock(),
                                                  .file_writer_paused = true});
        if (!installed) std::_Exit(2);
        for (int i = 0; i < 1000; ++i) info("tollmark", "line {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = lines_of(read_file(dir / "t.log.2026-12-15"));
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_NE(lines.back().find(" line 999"), std::string::npos);
}

}  // namespace
}  // namespace tollmark::log
