#include "platform/log/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace tollmark::log {
namespace {

using namespace test_support;

TEST(LineQueue, DropsNewLinesAtTheRealLimit) {
  LineQueue queue(kFileQueueLimit);
  for (std::size_t i = 0; i < kFileQueueLimit; ++i) {
    ASSERT_TRUE(queue.try_push(std::to_string(i))) << i;
  }
  EXPECT_FALSE(queue.try_push("one too many"));

  std::size_t taken = 0;
  bool in_order = true;
  queue.drain([&](std::string&& line) { in_order = in_order && line == std::to_string(taken++); },
              [](std::atomic<bool>*) {});
  EXPECT_EQ(taken, kFileQueueLimit);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(queue.try_push("room again"));
}

TEST(LineQueue, MarkersKeepTheirPlaceAndDoNotCountAsLines) {
  LineQueue queue(1);
  std::atomic<bool> marker{false};
  ASSERT_TRUE(queue.try_push("a"));
  queue.push_marker(&marker);
  EXPECT_FALSE(queue.try_push("b"));
  std::string seen;
  EXPECT_TRUE(queue.drain([&](std::string&& line) { seen += line; },
                          [&](std::atomic<bool>* m) { seen += m == &marker ? "|" : "?"; }));
  EXPECT_EQ(seen, "a|");
  EXPECT_FALSE(queue.drain([](std::string&&) {}, [](std::atomic<bool>*) {}));
}

// A scratch folder, a clock set by hand (2026-12-15 to begin with) and a
// writer opened on a name in the folder.
class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // Opens `name` in the scratch folder; false (and a test failure) when it fails.
  bool open(const std::string& name, FileWriter::Options options = {}) {
    options.clock = clock.clock();
    auto opened = FileWriter::open(dir / name, std::move(options));
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return false;
    }
    writer = std::move(*opened);
    return true;
  }

  // Submits the lines and waits until they are in the file.
  void write(std::initializer_list<const char*> lines) {
    for (const char* line : lines) EXPECT_TRUE(writer->submit(line)) << line;
    writer->flush();
  }

  std::string file(const std::string& name) const { return read_file(dir / name); }

  ScratchFolder dir;
  ManualClock clock{utc(2026, 12, 15)};
  std::unique_ptr<FileWriter> writer;
};

TEST_F(FileWriterTest, OpensTodaysFileAtOnceCreatingFolders) {
  clock.set(utc(2026, 12, 15, 9, 30));
  ASSERT_TRUE(open("logs/app/tollmark.log"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "logs/app/tollmark.log.2026-12-15"));
  write({"one\n", "two\n"});
  EXPECT_EQ(file("logs/app/tollmark.log.2026-12-15"), "one\ntwo\n");
}

TEST_F(FileWriterTest, NameIsRelativeToTheWorkingFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto opened = FileWriter::open("sub/tollmark.log", {.clock = clock.clock()});
  std::filesystem::current_path(previous);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "sub/tollmark.log.2026-12-15"));
}

TEST_F(FileWriterTest, AppendsToAnExistingFile) {
  std::ofstream(dir / "t.log.2026-12-15") << "earlier\n";
  ASSERT_TRUE(open("t.log"));
  write({"later\n"});
  EXPECT_EQ(file("t.log.2026-12-15"), "earlier\nlater\n");
}

TEST_F(FileWriterTest, OpenFailureNamesTheFileAndTheReason) {
  // The file's name is taken by a folder.
  std::filesystem::create_directory(dir / "t.log.2026-12-15");
  auto taken = FileWriter::open(dir / "t.log", {.clock = clock.clock()});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), (dir / "t.log.2026-12-15") + ": Is a directory (os error 21)");

  // A folder on the way is a plain file.
  std::ofstream(dir / "plain") << "x";
  auto under_file = FileWriter::open(dir / "plain/t.log", {.clock = clock.clock()});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().rfind((dir / "plain/t.log.2026-12-15") + ": ", 0), 0u)
      << under_file.error();
  EXPECT_NE(under_file.error().find("(os error "), std::string::npos) << under_file.error();
}

TEST_F(FileWriterTest, RollsOverOnTheFirstLineAfterMidnightUtc) {
  clock.set(utc(2026, 12, 31, 23, 59, 59, 999999));
  ASSERT_TRUE(open("t.log"));
  write({"last of the year\n"});

  clock.set(utc(2027, 1, 1));
  // No line yet after midnight: no new file yet.
  EXPECT_FALSE(std::filesystem::exists(dir / "t.log.2027-01-01"));
  write({"first of the year\n", "second\n"});
  EXPECT_EQ(file("t.log.2026-12-31"), "last of the year\n");
  EXPECT_EQ(file("t.log.2027-01-01"), "first of the year\nsecond\n");

  clock.set(utc(2027, 1, 1, 18));
  write({"evening\n"});
  EXPECT_EQ(file("t.log.2026-12-31"), "last of the year\n");
  EXPECT_EQ(file("t.log.2027-01-01"), "first of the year\nsecond\nevening\n");
}

TEST_F(FileWriterTest, FailedRollOverIsReportedOnceAndLinesStayInTheOpenFile) {
  clock.set(utc(2026, 12, 15, 23));
  ASSERT_TRUE(open("t.log"));
  std::filesystem::create_directory(dir / "t.log.2026-12-16");

  clock.set(utc(2026, 12, 16, 0, 0, 1));
  ::testing::internal::CaptureStderr();
  write({"a\n", "b\n"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Couldn't create writer for logs: " + (dir / "t.log.2026-12-16") +
                ": Is a directory (os error 21)\n");
  EXPECT_EQ(file("t.log.2026-12-15"), "a\nb\n");

  // The next day opens its file as usual.
  clock.set(utc(2026, 12, 17, 0, 0, 1));
  write({"c\n"});
  EXPECT_EQ(file("t.log.2026-12-17"), "c\n");
  EXPECT_EQ(file("t.log.2026-12-15"), "a\nb\n");
}

TEST_F(FileWriterTest, FullQueueDropsNewLinesOnly) {
  ASSERT_TRUE(open("t.log", {.queue_limit = 3, .start_paused = true}));
  EXPECT_TRUE(writer->submit("1\n"));
  EXPECT_TRUE(writer->submit("2\n"));
  EXPECT_TRUE(writer->submit("3\n"));
  EXPECT_FALSE(writer->submit("4\n"));
  EXPECT_FALSE(writer->submit("5\n"));
  writer->resume();
  writer->flush();
  write({"6\n"});
  EXPECT_EQ(file("t.log.2026-12-15"), "1\n2\n3\n6\n");
}

TEST_F(FileWriterTest, StoppingWritesWhatIsQueuedThenDropsLaterLines) {
  ASSERT_TRUE(open("t.log", {.start_paused = true}));
  for (int i = 0; i < 100; ++i) writer->submit(std::to_string(i) + "\n");
  writer->stop();
  EXPECT_FALSE(writer->submit("after\n"));
  writer->flush();  // returns at once once stopped
  const auto lines = lines_of(file("t.log.2026-12-15"));
  ASSERT_EQ(lines.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(lines[i], std::to_string(i));
}

TEST_F(FileWriterTest, ConcurrentSubmittersKeepEachThreadsOrder) {
  ASSERT_TRUE(open("t.log"));
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        writer->submit(std::to_string(t) + " " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer->flush();

  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines_of(file("t.log.2026-12-15"))) {
    const int t = std::stoi(line.substr(0, line.find(' ')));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const auto emitter = static_cast<std::size_t>(t);
    EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(next[emitter]));
    ++next[emitter];
  }
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace tollmark::log
