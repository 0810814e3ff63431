#pragma once
// Installing the log facility for the whole process: once, at start-up.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log_file.h"
#include "platform/log/log_line.h"
#include "platform/result.h"

namespace tollmark::log {

struct LogSetup {
  std::string filter_text = {};          // see log_filter.h; unreadable gives "info"
  std::optional<std::string> file = {};  // base name of the daily file; none: standard output only
  // For tests: the time of events and of the file's date, the file queue's
  // limit, and a file writer that takes no line until `flush_logs()`.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t file_queue_limit = kFileQueueLimit;
  bool file_writer_paused = false;
};

// Builds the filter, sets up standard output and, with a file, opens today's
// file and starts its writer thread; then makes them the process's logging.
// Colour codes are decided here, once for each output, from NO_COLOR. A
// broken pipe signal left at its default is ignored from here on, so that a
// closed standard output costs the line and not the process.
// Errors (the caller reports them and ends the process):
//   "initializing rolling file appender failed: <file>: <reason>"
//   "failed to set global default subscriber" (installed already)
// Lines still queued for the file are written when the process exits normally
// (return from main or exit()); a process killed by a signal loses them.
Result<void, std::string> install_logging(LogSetup setup);
Result<void, std::string> install_logging(std::string_view filter_text,
                                          const std::optional<std::string>& file);

// Returns once every line emitted before the call is in the log file (nothing
// to do without one).
void flush_logs();

}  // namespace tollmark::log
