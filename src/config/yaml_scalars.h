#pragma once
// How the text of an unquoted scalar is understood: the null words, the
// boolean words of each reading, and the forms of integers and floating-point
// numbers. Both readings take numbers the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark::yaml {

// "", "~", "null", "Null", "NULL".
bool is_null_word(std::string_view text);

// y, yes, on, true / n, no, off, false in any letter case.
std::optional<bool> broad_bool_word(std::string_view text);
// true / false in any letter case.
std::optional<bool> strict_bool_word(std::string_view text);

struct Integer {
  bool negative = false;  // never set for zero
  uint64_t magnitude = 0;
};
enum class IntegerForm { NotInteger, TooLarge, Ok };
// An optional sign ("+" always, "-" only when allow_minus), then decimal
// digits without a leading zero ("0" alone is fine), "0x" and hexadecimal
// digits of either case, "0o" and octal digits, or "0b" and binary digits.
// No underscores. TooLarge: the form fits but the value is beyond 64 bits
// (beyond -2^63 when negative).
IntegerForm parse_integer(std::string_view text, bool allow_minus, Integer& out);

// A decimal number with optional sign, fraction and exponent whose value is
// finite as a 64-bit number, ".inf" / ".Inf" / ".INF" with an optional sign,
// or ".nan" / ".NaN" / ".NAN".
std::optional<double> parse_float(std::string_view text);

// A scalar's text for a message: in double quotes, escaped, cut after 60
// bytes ("..." then follows the closing quote).
std::string shown_text(std::string_view text);

}  // namespace tollmark::yaml
