/*
 * Checks and decodes outside bytes as UTF-8 with ICU's U8_NEXT. On a bad sequence it yields a
 * negative value and moves past one maximal invalid subpart. Before each decode, ASCII runs are
 * skipped in blocks: 16 bytes at a time with SSE2, then 8-byte words, then single bytes. Lossy
 * copying copies each well-formed stretch in one piece and puts U+FFFD in place of each bad
 * subpart.
 */
#include "platform/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark {
namespace {

const uint8_t* as_bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The end of the ASCII run that starts at `i`.
std::size_t skip_ascii(const uint8_t* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // i never passes n, so n - i cannot wrap; a zero mask means none of the 16 bytes has its high
  // bit set.
  while (n - i >= 16 &&
         _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
    i += 16;
  }
#endif
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (n - i >= 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    // A word with any high bit stops the word loop; the byte loop then finds the exact byte.
    if ((word & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const uint8_t* p = as_bytes(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Dense non-ASCII text goes character by character; a block scan after
    // each of its characters would only cost.
    if (p[i] < 0x80) {
      i = skip_ascii(p, i, n);
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A negative value marks an invalid subpart; the strict check stops at the first one.
    if (c < 0) return false;
  }
  return true;
}

bool is_ascii(std::string_view bytes) {
  return skip_ascii(as_bytes(bytes), 0, bytes.size()) == bytes.size();
}

Utf8Step next_code_point(std::string_view bytes, std::size_t& pos) {
  UChar32 c;
  U8_NEXT(as_bytes(bytes), pos, bytes.size(), c);
  if (c < 0) return {U'\uFFFD', false};
  return {static_cast<char32_t>(c), true};
}

std::string lossy_utf8(std::string_view bytes) {
  const uint8_t* p = as_bytes(bytes);
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  // For bytes 61 FF 62, the FF at index 1 is invalid: "a" is copied, U+FFFD is added and run
  // becomes 2; after the loop the tail "b" is copied.
  std::size_t run = 0;  // the start of the well-formed bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, i, n);
      continue;
    }
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(bytes.data() + run, start - run);
      out += kReplacementCharacter;
      run = i;
    }
  }
  out.append(bytes.data() + run, n - run);
  return out;
}

std::u32string lossy_code_points(std::string_view bytes) {
  std::u32string out;
  // The byte count is an upper bound, since every code point takes at least one byte.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) out += next_code_point(bytes, i).code_point;
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // These values have no UTF-8 form, and the unsafe append below does not check for them, so they
  // are turned away here.
  if (code_point > 0x10FFFF || U_IS_SURROGATE(code_point)) {
    out += kReplacementCharacter;
    return;
  }
  uint8_t buffer[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, code_point);
  out.append(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace tollmark
