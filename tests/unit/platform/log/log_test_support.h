/*
 * ManualClock keeps its time as a tick count in a shared atomic, and every callable from clock()
 * reads that same count. Calling set() therefore moves the time seen by copies already handed to
 * the code under test. ScratchFolder makes a fresh folder under the system temporary directory and
 * removes it with its contents when destroyed. lines_of splits the text that read_file returns.
 */
#pragma once
// A clock that tests set by hand, a scratch folder, and reading a whole file.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log_line.h"

namespace tollmark::log::test_support {

class ManualClock {
 public:
  explicit ManualClock(TimePoint start) : now_(std::make_shared<std::atomic<Rep>>(rep(start))) {}
  void set(TimePoint time) { now_->store(rep(time)); }
  Clock clock() const {
    // The lambda holds its own reference to the counter, so it stays valid after the ManualClock
    // is gone. Atomic loads let another thread read the time while the test calls set.
    return [now = now_] { return TimePoint{TimePoint::duration{now->load()}}; };
  }

 private:
  using Rep = TimePoint::duration::rep;
  // Only the tick count is stored. clock() rebuilds a TimePoint from the same duration, so the
  // round trip is exact.
  static Rep rep(TimePoint time) { return time.time_since_epoch().count(); }
  std::shared_ptr<std::atomic<Rep>> now_;
};

inline TimePoint utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0,
                     int micros = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{micros};
}

class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp replaces the XXXXXX in place in the string's own buffer. If it fails, path_ stays
    // empty and ok() reports false.
    std::string pattern = (std::filesystem::temp_directory_path() / "tollmark-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted so that two objects never remove the same folder.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes as written, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on line feeds only. A final line feed adds no empty line; a, LF, LF, b gives a, an empty
// string and b; empty text gives no lines; carriage returns stay inside the lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tollmark::log::test_support
