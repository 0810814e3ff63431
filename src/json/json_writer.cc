#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/string_scan.h"

namespace tollmark {

using json_detail::first_stop;
using json_detail::JsonOut;
using json_detail::TextBlock;

namespace json_detail {

void JsonOut::put(std::string_view text) {
  if (text.size() <= kMaxRoom) {
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    w_ += text.size();
    return;
  }
  flush();
  out_.append(text);
}

}  // namespace json_detail

namespace {

// 0: copied as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  for (json_detail::ShortEscape escape : json_detail::kShortEscapes) {
    table[static_cast<unsigned char>(escape.character)] = escape.letter;
  }
  return table;
}();

// The longest spelling of a float, sign and exponent included, has 24 bytes.
constexpr size_t kFloatRoom = 32;

// Writes at `out` the float whose shortest digits and exponent `to_chars` gave
// in scientific form, spelled plain when the exponent lies in [min_plain,
// max_plain]; returns the end of what it wrote.
char* spell_scientific(char* out, const char* first, const char* last, int min_plain,
                       int max_plain) {
  if (*first == '-') {
    *out++ = '-';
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

  auto append = [&out](const char* from, size_t n) {
    std::memcpy(out, from, n);
    out += n;
  };
  if (exponent < min_plain || exponent > max_plain) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      append(digits + 1, count - 1);
    }
    append(exponent < 0 ? "e-" : "e+", 2);
    return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  if (exponent < 0) {
    append("0.", 2);
    auto zeros = static_cast<size_t>(-exponent - 1);
    std::memset(out, '0', zeros);
    out += zeros;
    append(digits, count);
    return out;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (count <= whole) {
    append(digits, count);
    std::memset(out, '0', whole - count);
    out += whole - count;
    append(".0", 2);
  } else {
    append(digits, whole);
    *out++ = '.';
    append(digits + whole, count - whole);
  }
  return out;
}

// Writes the float's spelling at `out` (kFloatRoom bytes); returns its end.
template <class F>
char* spell_float(char* out, F value, int min_plain, int max_plain) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return spell_scientific(out, buf, r.ptr, min_plain, max_plain);
}

char* spell_f32(char* out, float value) {
  return spell_float(out, value, -6, 12);
}
char* spell_f64(char* out, double value) {
  return spell_float(out, value, -5, 15);
}

// Writes the escape of one byte that needs one; returns the next write position.
inline char* write_escape(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char escape = kEscape[c];
  w[0] = '\\';
  if (escape != 'u') {
    w[1] = escape;
    return w + 2;
  }
  std::memcpy(w + 1, "u00", 3);
  w[4] = kHex[c >> 4];
  w[5] = kHex[c & 0xF];
  return w + 6;
}

// Whether one of the bytes of a word is a stop byte, so that a text shorter
// than a block is looked at without a loop: in the two words that cover it
// from its ends.
template <class Word>
bool word_has_stop(Word x) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word kHigh = kOnes * 0x80;
  auto has_zero_byte = [](Word v) { return static_cast<Word>(v - kOnes) & ~v & kHigh; };
  // A byte below 0x20 borrows into its top bit, as a zero byte does.
  Word below_space = static_cast<Word>(x - kOnes * 0x20) & ~x & kHigh;
  return (below_space | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'))) != 0;
}

template <class Word>
bool ends_have_stop(const char* p, size_t n) {
  Word first;
  Word last;
  std::memcpy(&first, p, sizeof first);
  std::memcpy(&last, p + n - sizeof last, sizeof last);
  return word_has_stop(first) || word_has_stop(last);
}

// The `n` bytes at `p` (one to two words of them) to `w`, as the two words
// from their ends, which overlap where they meet.
template <class Word>
void copy_ends(char* w, const char* p, size_t n) {
  std::memcpy(w, p, sizeof(Word));
  std::memcpy(w + n - sizeof(Word), p + n - sizeof(Word), sizeof(Word));
}

}  // namespace

namespace json_detail {

void write_json_string(JsonOut& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // An escape is at most 6 bytes: room for 6 a byte is room for anything. The
  // text goes in pieces of which that fits, so that a block needs no check.
  constexpr size_t kPiece = (JsonOut::kMaxRoom - 32) / 6;
  char* w = out.room(TextBlock::kSize + 8);
  char* limit = out.end();
  *w++ = '"';
  // One pass, a block at a time: the block is copied whole, and at a stop the
  // escape is written over the copy from the stop on, the next block starting
  // past the stop.
  while (end - p >= TextBlock::kSize) {
    size_t piece = std::min(static_cast<size_t>(end - p), kPiece);
    if (static_cast<size_t>(limit - w) < 6 * piece + 32) {
      out.advance(w);
      w = out.room(6 * piece + 32);
      limit = out.end();
    }
    const char* const piece_end = p + piece;
    while (piece_end - p >= TextBlock::kSize) {
      TextBlock block = TextBlock::load(p);
      block.store(w);
      unsigned stops = block.stops();
      if (stops == 0) {
        p += TextBlock::kSize;
        w += TextBlock::kSize;
        continue;
      }
      int at = first_stop(stops);
      w = write_escape(w + at, static_cast<unsigned char>(p[at]));
      p += at + 1;
    }
  }
  // Fewer than a block's bytes left: in words when none of them is a stop,
  // else byte by byte, the room taken again after an escape.
  constexpr std::ptrdiff_t kTail = TextBlock::kSize + 8;
  if (limit - w < kTail) {
    out.advance(w);
    w = out.room(kTail);
    limit = out.end();
  }
  auto left = static_cast<size_t>(end - p);
  if (left >= 8) {
    if (!ends_have_stop<uint64_t>(p, left)) {
      copy_ends<uint64_t>(w, p, left);
      w += left;
      p = end;
    }
  } else if (left >= 4 && !ends_have_stop<uint32_t>(p, left)) {
    copy_ends<uint32_t>(w, p, left);
    w += left;
    p = end;
  }
  while (p != end) {
    auto c = static_cast<unsigned char>(*p++);
    if (kEscape[c] == 0) {
      *w++ = static_cast<char>(c);
      continue;
    }
    w = write_escape(w, c);
    if (limit - w < kTail) {
      out.advance(w);
      w = out.room(kTail);
      limit = out.end();
    }
  }
  *w++ = '"';
  out.advance(w);
}

void write_json_f32(JsonOut& out, float value) {
  out.advance(spell_f32(out.room(kFloatRoom), value));
}

void write_json_f64(JsonOut& out, double value) {
  out.advance(spell_f64(out.room(kFloatRoom), value));
}

void write_json_unsigned(JsonOut& out, uint64_t value) {
  char* w = out.room(24);
  out.advance(std::to_chars(w, w + 24, value).ptr);
}

void write_json(JsonOut& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out.put("null");
      return;
    case JsonValue::Kind::Bool:
      if (value.as_bool()) {
        out.put("true");
      } else {
        out.put("false");
      }
      return;
    case JsonValue::Kind::Unsigned:
      write_json_unsigned(out, value.as_unsigned());
      return;
    case JsonValue::Kind::Signed: {
      char* w = out.room(24);
      out.advance(std::to_chars(w, w + 24, value.as_signed()).ptr);
      return;
    }
    case JsonValue::Kind::Float:
      write_json_f64(out, value.as_float());
      return;
    case JsonValue::Kind::String:
      write_json_string(out, value.as_string());
      return;
    case JsonValue::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_json(out, element);
      }
      out.put(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, element] : value.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_json_string(out, key);
        out.put(':');
        write_json(out, element);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace json_detail

void write_json_f32(std::string& out, float value) {
  char buf[kFloatRoom];
  out.append(buf, spell_f32(buf, value));
}

void write_json_f64(std::string& out, double value) {
  char buf[kFloatRoom];
  out.append(buf, spell_f64(buf, value));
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

void write_json_string(std::string& out, std::string_view text) {
  JsonOut o(out);
  json_detail::write_json_string(o, text);
}

void write_json(std::string& out, const JsonValue& value) {
  JsonOut o(out);
  json_detail::write_json(o, value);
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace tollmark
