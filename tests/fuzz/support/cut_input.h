#pragma once
// The input of a fuzz target that checks a reader against the places where
// its input is cut: one byte k (taken modulo 17), then k cut steps of two
// bytes each (little-endian chunk lengths, 0 allowed), then the input itself.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tollmark::fuzz {

struct CutInput {
  std::string_view whole;
  // `whole` in the steps' lengths (each at most what is left), the rest last.
  std::vector<std::string_view> chunks;
};

// `size` must not be 0.
inline CutInput cut_input(const std::uint8_t* data, std::size_t size) {
  const std::size_t cuts = data[0] % 17;
  std::size_t at = 1;
  std::vector<std::size_t> steps;
  for (std::size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2) {
    steps.push_back(std::size_t{data[at]} | std::size_t{data[at + 1]} << 8);
  }
  CutInput input;
  input.whole = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
  std::string_view rest = input.whole;
  for (std::size_t step : steps) {
    const std::size_t n = step < rest.size() ? step : rest.size();
    input.chunks.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  input.chunks.push_back(rest);
  return input;
}

}  // namespace tollmark::fuzz
