#pragma once
// The text of a log line and of a log file's name, both from a given time so
// that they can be checked byte for byte.
//
// Standard output:  2026-12-15T09:42:07.123456Z  INFO ThreadId(01) tollmark: Starting
// Log file:         2026-12-15T09:42:07.123456Z  INFO tollmark: Starting
//
// With colour codes the timestamp is dimmed, the level coloured (TRACE purple,
// DEBUG blue, INFO green, WARN yellow, ERROR red) and the target with its ":"
// dimmed; the thread field and the message are written as they are.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace tollmark::log {

using TimePoint = std::chrono::system_clock::time_point;
// Where the facility takes the time of an event and the date of the log file.
using Clock = std::function<TimePoint()>;

struct LineForm {
  bool thread_field = true;  // false for the log file
  bool colour = false;
};

// "2026-12-15T09:42:07.123456Z" (UTC, microseconds).
std::string format_timestamp(TimePoint time);
// The five-character level field: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_field(Level level);
// One whole line, ending in a line break.
std::string format_line(const LineForm& form, TimePoint time, int thread, Level level,
                        std::string_view target, std::string_view message);

// `base`, "." and the UTC date of `time`: "logs/tollmark.log.2026-12-15".
std::string log_file_name(std::string_view base, TimePoint time);

// Whether an output set up now writes colour codes: yes, unless NO_COLOR holds
// a non-empty text.
bool colour_from_environment();

}  // namespace tollmark::log
