#include "platform/descriptor_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __APPLE__
#include <sys/syslimits.h>
#endif

namespace tollmark {

#ifdef _WIN32

std::optional<DescriptorLimit> raise_descriptor_limit() {
  return std::nullopt;  // sockets and handles are not counted against a limit
}

#else

namespace {

std::uint64_t count_of(rlim_t value) {
  return value == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit past OPEN_MAX, also under an infinite hard one.
  if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur < wanted) {
    const rlimit raised{wanted, limit.rlim_max};
    // Refused, the limit stays as it was, and the caller judges that.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return DescriptorLimit{count_of(limit.rlim_cur), count_of(limit.rlim_max)};
}

#endif

}  // namespace tollmark
