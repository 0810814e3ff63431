#pragma once
// Finding the bytes that end a plain run inside a JSON text: the double quote,
// the backslash and the control characters below 0x20. Shared by the reader
// (which stops there to decode) and the writer (which escapes them).

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::json_detail {

inline bool is_string_stop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first stop byte in [p, end), or `end`. `high` collects the top bits of
// bytes looked at (at least every byte before the stop), so that a zero tells
// the run was ASCII.
inline const char* find_string_stop(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(_mm_xor_si128(v, flip), space));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) {
    high |= static_cast<unsigned char>(*p) & 0x80u;
    ++p;
  }
  return p;
}

// The first stop byte among the 16 bytes at `p`, or null when there is none.
inline const char* find_string_stop_in_block(const char* p, unsigned& high) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))),
                     _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80))));
  high |= static_cast<unsigned>(_mm_movemask_epi8(v));
  int mask = _mm_movemask_epi8(stops);
  return mask != 0 ? p + __builtin_ctz(static_cast<unsigned>(mask)) : nullptr;
#else
  for (int i = 0; i < 16; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    high |= c & 0x80u;
    if (is_string_stop(c)) return p + i;
  }
  return nullptr;
#endif
}

}  // namespace tollmark::json_detail
