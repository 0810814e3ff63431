#pragma once
// The structured log facility: every event has a level, a target naming the
// module that emits it (`tollmark`, `tollmark::server`, ...) and a message.
// Until `install_logging` (log_setup.h) has run, every event is dropped.
// After installation the filter never changes, so these calls take no lock
// until an event actually passes.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace tollmark::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// The most verbose level that any event can pass with; nothing when no event
// can pass (or nothing is installed). A bridge from a library's own logging
// uses it to decide how much the library should produce at all.
std::optional<Level> most_verbose_level();

// Formats and writes one event to every installed output, if it passes the
// filter; a bridge from a library's own logging calls it directly with the
// library's target. Callers normally go through the helpers below, which skip
// formatting for filtered events.
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace tollmark::log
