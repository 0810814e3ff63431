#pragma once
// One connection to a fresh HTTP server on loopback: the bytes are sent, the
// sending side is closed, and everything the server writes back is read until
// it closes. Aborts (a finding) when the server does not close within a bound,
// or when any of its tasks is still alive a bound after that.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::fuzz {

struct Exchange {
  std::string answer;                // every byte the server sent
  std::vector<std::string> methods;  // of the requests the handler saw, in order
};

// The handler answers "/stream" with a body in three pieces, "/drop" with no
// answer, a body over the limit with 413, and anything else with 200 and a
// short text. The limits are small so that inputs of a few kilobytes reach
// them: a 1,024-byte body and 4,096 bytes of header.
Exchange exchange(std::string_view input);

[[noreturn]] void fail(const char* what, std::string_view detail = {});

}  // namespace tollmark::fuzz
