/*
 * Builds the text of log lines and log-file names from a time passed in, so the same inputs always
 * give the same bytes. Each public function fills one fmt memory buffer through the small append
 * helpers and turns it into a string at the end. Colour codes are written only when the LineForm
 * asks for them. Each coloured or dimmed field is closed by a reset, so the other bytes are the
 * same with or without colour.
 */
#include "platform/log/log_line.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tollmark::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  // Reached only for a Level outside the five named ones; no colour code is written, though
  // format_line still appends its reset after the field.
  return {};
}

void append_date(fmt::memory_buffer& out, std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void append_timestamp(fmt::memory_buffer& out, TimePoint time) {
  using namespace std::chrono;
  // Truncating to microseconds first makes the date and the time of day come from the same value;
  // floor also keeps the time of day non-negative before the epoch, so a point 1 µs before
  // midnight gives the previous day at 23:59:59.999999.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  // The remainder since midnight is always under 24 hours, so the hours fit in two digits.
  const hh_mm_ss<microseconds> clock_time{micros - day};
  append_date(out, day);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}.{:06}Z", clock_time.hours().count(),
                 clock_time.minutes().count(), clock_time.seconds().count(),
                 clock_time.subseconds().count());
}

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

}  // namespace

std::string format_timestamp(TimePoint time) {
  fmt::memory_buffer out;
  append_timestamp(out, time);
  return fmt::to_string(out);
}

std::string_view level_field(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      // Padded with a leading space so every level field is five characters and the fields after
      // it line up.
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // An out-of-range Level still gets a five-character field, keeping the line's columns intact.
  return "?????";
}

std::string format_line(const LineForm& form, TimePoint time, int thread, Level level,
                        std::string_view target, std::string_view message) {
  fmt::memory_buffer out;
  if (form.colour) append(out, kDim);
  append_timestamp(out, time);
  if (form.colour) append(out, kReset);
  append(out, " ");
  if (form.colour) append(out, level_colour(level));
  append(out, level_field(level));
  if (form.colour) append(out, kReset);
  append(out, " ");
  // The number is padded to at least two digits, so 1 gives "ThreadId(01)" and 123 gives
  // "ThreadId(123)"; the trailing space is part of the field, so without it one space stays
  // between the level and the target.
  if (form.thread_field) fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", thread);
  if (form.colour) append(out, kDim);
  append(out, target);
  append(out, ":");
  if (form.colour) append(out, kReset);
  append(out, " ");
  append(out, message);
  append(out, "\n");
  return fmt::to_string(out);
}

std::string log_file_name(std::string_view base, TimePoint time) {
  fmt::memory_buffer out;
  append(out, base);
  append(out, ".");
  // Flooring to whole days gives the UTC date, so the name changes at UTC midnight, not local
  // midnight.
  append_date(out, std::chrono::floor<std::chrono::days>(time));
  return fmt::to_string(out);
}

bool colour_from_environment() {
  const char* no_colour = std::getenv("NO_COLOR");
  // A set but empty NO_COLOR keeps colour; any non-empty value, even "0", turns it off.
  return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace tollmark::log
