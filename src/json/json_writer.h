#pragma once
// The compact JSON writer: no whitespace, object keys in the order the value
// holds them, integers in decimal, floats in their shortest round-trip
// spelling, texts with only the escapes JSON needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace tollmark {

// Appends the compact form of `value`.
void write_json(std::string& out, const JsonValue& value);
std::string to_json(const JsonValue& value);

// Appends `text` in double quotes. Only the double quote, the backslash and the
// characters below U+0020 are escaped; every other byte is copied as it is.
void write_json_string(std::string& out, std::string_view text);

// Append the shortest decimal spelling that reads back to the same value of the
// float's width: plain notation for moderate exponents (0.5, 100.0, 0.000001),
// exponent notation otherwise (1e-7, 1.5e+20). A value that is not finite is
// written as null.
void write_json_f32(std::string& out, float value);
void write_json_f64(std::string& out, double value);

void write_json_unsigned(std::string& out, uint64_t value);
void write_json_signed(std::string& out, int64_t value);

}  // namespace tollmark
