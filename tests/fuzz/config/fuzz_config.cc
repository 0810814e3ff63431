// Any text gives a configuration or a ConfigError. Time and memory are bounded
// by the fuzzer's own limits (-timeout, -rss_limit_mb, -malloc_limit_mb), which
// an alias bomb or deep nesting would exceed if the reader's limits failed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config_error.h"
#include "config/load.h"
#include "config/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tollmark::parse_config(text);
  if (!parsed) {
    auto error = tollmark::ConfigError::parse(parsed.error());
    if (parsed.error().text().empty() || error.display().empty()) {
      std::fprintf(stderr, "config: a parse error without text\n");
      std::abort();
    }
    return 0;
  }
  auto valid = tollmark::validate_config(*parsed);
  if (!valid && valid.error().text().empty()) {
    std::fprintf(stderr, "config: a validation error without text\n");
    std::abort();
  }
  return 0;
}
