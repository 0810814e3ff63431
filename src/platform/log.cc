#include "platform/log.h"

namespace tollmark::log {

// Nothing is installed yet: every event is dropped.
bool enabled(Level, std::string_view) {
  return false;
}
void emit(Level, std::string_view, std::string_view) {}

}  // namespace tollmark::log
