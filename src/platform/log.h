#pragma once
// The structured log facility: every event has a level, a target naming the
// module that emits it (`tollmark`, `tollmark::server`, ...) and a message.
// Until `install_logging` has run, every event is dropped.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace tollmark::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event to every installed output. Callers normally go
// through the helpers below, which skip formatting for filtered events.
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
