#pragma once
// Finding the bytes that end a plain run inside a JSON text: the double quote,
// the backslash and the control characters below 0x20. Shared by the reader
// (which stops there to decode) and the writer (which escapes them), both of
// which go 16 bytes at a time: SSE2 is part of every x86-64, and elsewhere a
// block is looked at byte by byte.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::json_detail {

// The characters that have an escape of a backslash and one letter, with the
// letter; "/" is read as such too, but never written so.
struct ShortEscape {
  char character;
  char letter;
};
inline constexpr ShortEscape kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};

inline bool is_string_stop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// 16 bytes of text, loaded at once.
class TextBlock {
 public:
  static constexpr int kSize = 16;

  static TextBlock load(const char* p) {
    TextBlock b;
#if defined(__SSE2__)
    b.v_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
    std::memcpy(b.v_, p, kSize);
#endif
    return b;
  }
  void store(char* w) const {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v_);
#else
    std::memcpy(w, v_, kSize);
#endif
  }
  // Bit i is set when byte i is a stop byte.
  unsigned stops() const {
#if defined(__SSE2__)
    // Signed comparison after flipping the top bit is unsigned comparison.
    __m128i below_space = _mm_cmplt_epi8(_mm_xor_si128(v_, _mm_set1_epi8(static_cast<char>(0x80))),
                                         _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
    __m128i quote_or_backslash = _mm_or_si128(_mm_cmpeq_epi8(v_, _mm_set1_epi8('"')),
                                              _mm_cmpeq_epi8(v_, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below_space, quote_or_backslash)));
#else
    unsigned mask = 0;
    for (int i = 0; i < kSize; ++i) {
      if (is_string_stop(static_cast<unsigned char>(v_[i]))) mask |= 1u << i;
    }
    return mask;
#endif
  }
  // Collects the top bits of the bytes into `high`, so that an `high` still
  // zero tells that every byte collected was ASCII.
  void collect_high(unsigned& high) const {
#if defined(__SSE2__)
    high |= static_cast<unsigned>(_mm_movemask_epi8(v_));
#else
    for (int i = 0; i < kSize; ++i) high |= static_cast<unsigned char>(v_[i]) & 0x80u;
#endif
  }

 private:
  friend class HighBits;

#if defined(__SSE2__)
  __m128i v_;
#else
  char v_[kSize];
#endif
};

// The top bits of every byte of the blocks added, gathered where they cost
// least: an OR of each block, and one look at the end.
class HighBits {
 public:
  void add(const TextBlock& block) {
#if defined(__SSE2__)
    bits_ = _mm_or_si128(bits_, block.v_);
#else
    block.collect_high(bits_);
#endif
  }
  // Nonzero when a byte added was beyond ASCII.
  unsigned any() const {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(bits_));
#else
    return bits_;
#endif
  }

 private:
#if defined(__SSE2__)
  __m128i bits_ = _mm_setzero_si128();
#else
  unsigned bits_ = 0;
#endif
};

// The index of the lowest set bit of a mask that is not zero: the first stop.
inline int first_stop(unsigned mask) {
  return __builtin_ctz(mask);
}

// The first stop byte in [p, end), or `end`. `high` collects the top bits of
// bytes looked at (at least every byte before the stop).
inline const char* find_string_stop(const char* p, const char* end, unsigned& high) {
  while (end - p >= TextBlock::kSize) {
    TextBlock block = TextBlock::load(p);
    block.collect_high(high);
    if (unsigned stops = block.stops(); stops != 0) return p + first_stop(stops);
    p += TextBlock::kSize;
  }
  while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) {
    high |= static_cast<unsigned char>(*p) & 0x80u;
    ++p;
  }
  return p;
}

}  // namespace tollmark::json_detail
