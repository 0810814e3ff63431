/*
 * Appends JSON text to a std::string for numbers, strings and whole JsonValue trees. Strings are
 * scanned eight bytes at a time with word_needs_escape, falling back to the kEscape table only
 * around a byte that needs escaping. Floats are printed by to_chars in shortest scientific form,
 * then respelled by spell_scientific either plain or with an exponent, depending on a range set
 * per precision. write_json recurses over arrays and objects and writes object keys in the order
 * the object stores them.
 */
#include "chat_types/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tollmark {
namespace {

// 0: copied as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// True when any of the eight bytes in `word` is below 0x20, a double quote or a
// backslash.
inline bool word_needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 from every byte sets the top bit of each byte below 0x20, and & ~word drops
  // bytes whose own top bit was already set, so bytes of 0x80 and above are never flagged.
  uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  // XOR with a word of repeated quote or backslash bytes turns those bytes into zero, which
  // has_zero then detects.
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Appends the float whose shortest digits and exponent `to_chars` gave in
// scientific form, spelled plain when the exponent lies in [min_plain, max_plain].
void spell_scientific(std::string& out, const char* first, const char* last, int min_plain,
                      int max_plain) {
  if (*first == '-') {
    out += '-';
    ++first;
  }
  char digits[32];
  int count = 0;
  const char* p = first;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // The exponent follows the e; a leading plus is stepped over because from_chars accepts a minus
  // sign but not a plus.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);

  // Outside the range the exponent is written without padding, e.g. 1.5e-07 from to_chars becomes
  // 1.5e-7.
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
  // E.g. 1.2e-04 in the f64 range: digits 12 and exponent -4 give 0., then three zeros, then 12,
  // which is 0.00012.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  // E.g. 1.2345e+03 gives 1234.5, and 1e+02 gives 100.0, where the padding zeros and .0 keep it
  // spelled as a float.
  int whole = exponent + 1;
  if (count <= whole) {
    out.append(digits, count);
    out.append(static_cast<size_t>(whole - count), '0');
    out += ".0";
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, count - whole);
  }
}

template <class F>
void write_float(std::string& out, F value, int min_plain, int max_plain) {
  // JSON has no NaN or infinity, so those values become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // F keeps its own type here, so a float gets float's shortest digits; e.g. 0.1f prints 0.1, not
  // the digits of the nearest double.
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

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p != end) {
    // memcpy reads the eight bytes without any alignment assumption; a word with any byte that
    // needs escaping stops the fast scan, and the byte loop below finds which byte it is.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word_needs_escape(word)) break;
      p += 8;
    }
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end) break;
    // The clean run since the last escape is copied in one append before the escape is written.
    out.append(run, p);
    char escape = kEscape[static_cast<unsigned char>(*p)];
    if (escape == 'u') {
      auto c = static_cast<unsigned char>(*p);
      const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(seq, 6);
    } else {
      const char seq[2] = {'\\', escape};
      out.append(seq, 2);
    }
    run = ++p;
  }
  out.append(run, end);
  out += '"';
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
