#include "json/json_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tollmark {
namespace {

// 0: copied as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Appends the float whose shortest digits and exponent `to_chars` gave in
// scientific form, spelled plain when the exponent lies in [min_plain, max_plain].
void spell_scientific(std::string& out, const char* first, const char* last, int min_plain,
                      int max_plain) {
  if (*first == '-') {
    out += '-';
    ++first;
  }
  char digits[32];
  size_t count = 0;
  const char* p = first;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);

  if (exponent < min_plain || exponent > max_plain) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    out.append(buf, r.ptr);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (count <= whole) {
    out.append(digits, count);
    out.append(whole - count, '0');
    out += ".0";
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, count - whole);
  }
}

template <class F>
void write_float(std::string& out, F value, int min_plain, int max_plain) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  spell_scientific(out, buf, r.ptr, min_plain, max_plain);
}

}  // namespace

void write_json_f32(std::string& out, float value) {
  write_float(out, value, -6, 12);
}
void write_json_f64(std::string& out, double value) {
  write_float(out, value, -5, 15);
}

void write_json_unsigned(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_json_signed(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

namespace {

// Writes the escape of one byte that needs one; returns the next write position.
inline char* write_escape(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char escape = kEscape[c];
  *w++ = '\\';
  if (escape != 'u') {
    *w++ = escape;
    return w;
  }
  *w++ = 'u';
  *w++ = '0';
  *w++ = '0';
  *w++ = kHex[c >> 4];
  *w++ = kHex[c & 0xF];
  return w;
}

inline size_t escape_extra(unsigned char c) {
  return kEscape[c] == 'u' ? 5 : 1;
}

#if defined(__SSE2__)
struct Block {
  __m128i bytes;
  unsigned stops;     // quote, backslash or control character
  unsigned controls;  // control characters only
};

inline Block load_block(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i controls = _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))),
                                    _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
  __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      controls);
  return {v, static_cast<unsigned>(_mm_movemask_epi8(stops)),
          static_cast<unsigned>(_mm_movemask_epi8(controls))};
}
#endif

// How many bytes the escapes of `text` add.
size_t escaped_extra(const char* p, const char* end) {
  size_t extra = 0;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    Block block = load_block(p);
    if (block.stops == 0) continue;
    extra += static_cast<size_t>(__builtin_popcount(block.stops));
    for (unsigned c = block.controls; c != 0; c &= c - 1) {
      extra += escape_extra(static_cast<unsigned char>(p[__builtin_ctz(c)])) - 1;
    }
  }
#endif
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (kEscape[c] != 0) extra += escape_extra(c);
  }
  return extra;
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // The escaped size first, so that the output grows once.
  size_t extra = escaped_extra(p, end);
  size_t at = out.size();
  out.resize(at + text.size() + extra + 2);
  char* w = out.data() + at;
  char* const out_end = out.data() + out.size();
  *w++ = '"';
  if (extra == 0) {
    std::memcpy(w, p, text.size());
    w += text.size();
    *w = '"';
    return;
  }
#if defined(__SSE2__)
  // The output left is never shorter than the input left, so a whole block may
  // be stored at once.
  for (; end - p >= 16; p += 16) {
    Block block = load_block(p);
    if (block.stops == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block.bytes);
      w += 16;
      continue;
    }
    // A run is copied with one 16-byte move from its start where both sides
    // have room; the bytes past the run are written over by what follows.
    auto copy_run = [&](int from, int to) {
      if (end - (p + from) >= 16 && out_end - w >= 16) {
        std::memcpy(w, p + from, 16);
        w += to - from;
      } else {
        for (int i = from; i < to; ++i) *w++ = p[i];
      }
    };
    int from = 0;
    for (unsigned stops = block.stops; stops != 0; stops &= stops - 1) {
      int at_stop = __builtin_ctz(stops);
      copy_run(from, at_stop);
      w = write_escape(w, static_cast<unsigned char>(p[at_stop]));
      from = at_stop + 1;
    }
    copy_run(from, 16);
  }
#endif
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (kEscape[c] == 0) {
      *w++ = static_cast<char>(c);
    } else {
      w = write_escape(w, c);
    }
  }
  *w = '"';
}

void write_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::Unsigned:
      write_json_unsigned(out, value.as_unsigned());
      return;
    case JsonValue::Kind::Signed:
      write_json_signed(out, value.as_signed());
      return;
    case JsonValue::Kind::Float:
      write_json_f64(out, value.as_float());
      return;
    case JsonValue::Kind::String:
      write_json_string(out, value.as_string());
      return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, element);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_json(out, element);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace tollmark
