#pragma once
// The process's limit on open descriptors (files, sockets and the event
// loop's own). A shell or a service manager often starts a process with a low
// soft limit (1024, or less) under a far higher hard one, and leaves it to a
// server that needs more to raise it for itself.

#include <cstdint>
#include <optional>

namespace tollmark {

// kNoDescriptorLimit stands for a limit that the system calls infinite.
inline constexpr std::uint64_t kNoDescriptorLimit = UINT64_MAX;

struct DescriptorLimit {
  std::uint64_t soft = 0;  // what the process is held to
  std::uint64_t hard = 0;  // the most that the soft limit may be raised to
};

// Raises the soft limit to the hard one, as far as the system lets it, and
// gives both as they are then; nullopt where there is no such limit (Windows)
// or it cannot be read. Nothing in the process uses select(), whose sets end
// at descriptor 1023, so a soft limit past 1024 is safe.
std::optional<DescriptorLimit> raise_descriptor_limit();

}  // namespace tollmark
