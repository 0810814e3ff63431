#pragma once
// The process's logging sent to a file that a test can read back: installed
// once for the whole test binary (logging can be installed only once), without
// colour codes. Tests tell their own lines apart by a text of their own, such
// as a model name used by no other test.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log_setup.h"

namespace tollmark::test {

class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }

  bool installed() const { return installed_; }

  // Every line written so far that contains `text`, without its time stamp.
  std::vector<std::string> lines_with(const std::string& text) const {
    log::flush_logs();
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }

 private:
  LogCapture() {
    setenv("NO_COLOR", "1", 1);
    folder_ = std::filesystem::temp_directory_path() /
              ("tollmark-test-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    installed_ =
        log::install_logging(log::LogSetup{.filter_text = "info", .file = (folder_ / "t.log")})
            .ok();
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path folder_;
  bool installed_ = false;
};

}  // namespace tollmark::test
