/*
 * Classifies the text of a plain scalar: null words, two sets of boolean words, integers split
 * into a sign and a 64-bit magnitude, and decimal or special floating-point forms. Both number
 * parsers first check the form by hand and refuse anything outside it. parse_float then hands only
 * accepted texts to from_chars. shown_text shortens a text for messages without splitting a UTF-8
 * character.
 */
#include "config/yaml_scalars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/debug_text.h"

namespace tollmark::yaml {
namespace {

// Only `a` is lowered, and only its ASCII letters, so `lower` must already be lowercase; every
// caller passes a lowercase word.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least every base in use, so any other character makes parse_integer refuse the text.
  return 99;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The power of ten of a decimal number's leading digit, saturated; the text is
// known to be digits, an optional fraction and an optional exponent, with at
// least one digit that is not zero.
long long decimal_order(std::string_view body) {
  // Counts the leading digit's place. For "0.0012", the two fraction zeros and the first nonzero
  // fraction digit give -3 (1.2e-3). For "120", the digits after the first give 2. The exponent is
  // then added, and it saturates at one billion so it cannot overflow.
  constexpr long long kLimit = 1'000'000'000;
  long long order = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    if (body[i] == '.') {
      in_fraction = true;
    } else if (!seen_nonzero) {
      if (body[i] != '0') {
        seen_nonzero = true;
        if (in_fraction) --order;
      } else if (in_fraction) {
        --order;
      }
    } else if (!in_fraction) {
      ++order;
    }
  }
  long long exponent = 0;
  bool exponent_negative = false;
  if (i < body.size()) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    // Once saturated, the exponent stays at kLimit for every further digit, so an exponent of any
    // length ends at one billion.
    for (; i < body.size(); ++i) exponent = std::min(kLimit, exponent * 10 + (body[i] - '0'));
  }
  return order + (exponent_negative ? -exponent : exponent);
}

}  // namespace

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> broad_bool_word(std::string_view text) {
  for (std::string_view word : {"y", "yes", "on", "true"}) {
    if (equals_ignoring_case(text, word)) return true;
  }
  for (std::string_view word : {"n", "no", "off", "false"}) {
    if (equals_ignoring_case(text, word)) return false;
  }
  return std::nullopt;
}

std::optional<bool> strict_bool_word(std::string_view text) {
  if (equals_ignoring_case(text, "true")) return true;
  if (equals_ignoring_case(text, "false")) return false;
  return std::nullopt;
}

IntegerForm parse_integer(std::string_view text, bool allow_minus, Integer& out) {
  bool negative = false;
  // "-" is taken as a sign only when allowed; otherwise it is left in the text, where it is not a
  // digit, so the text is refused.
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix needs at least one digit after it. "0x" alone stays base 10 and is then refused for
  // its leading zero.
  if (text.size() > 2 && text[0] == '0') {
    if (text[1] == 'x') base = 16;
    if (text[1] == 'o') base = 8;
    if (text[1] == 'b') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return IntegerForm::NotInteger;
  // "007" is not an integer here, while "0" alone is.
  if (base == 10 && text.size() > 1 && text[0] == '0') return IntegerForm::NotInteger;
  bool too_large = false;
  uint64_t value = 0;
  for (char c : text) {
    const auto d = static_cast<unsigned>(digit_value(c));
    if (d >= base) return IntegerForm::NotInteger;
    // The overflow test runs before multiplying. Scanning goes on after an overflow, so a later
    // bad character still gives NotInteger rather than TooLarge.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) too_large = true;
    value = value * base + d;
  }
  if (too_large) return IntegerForm::TooLarge;
  // A negative magnitude may reach 2^63, the most negative 64-bit value.
  if (negative && value > uint64_t{1} << 63) return IntegerForm::TooLarge;
  // "-0" gives zero without the negative flag.
  out.negative = negative && value != 0;
  out.magnitude = value;
  return IntegerForm::Ok;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compared on the whole text, so a signed ".nan" is not a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // digits [ "." digits ] or "." digits, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // A lone sign, ".", or an empty text has no digits and is refused here.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Any character left after the grammar, such as "1.5x", refuses the whole text.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is not a finite number.
    if (decimal_order(body) >= 0) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string shown_text(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return debug_quote(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return debug_quote(text.substr(0, cut)) + "...";
}

}  // namespace tollmark::yaml
