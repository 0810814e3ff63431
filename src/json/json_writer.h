#pragma once
// The compact JSON writer: no whitespace, object keys in the order the value
// holds them, integers in decimal, floats in their shortest round-trip
// spelling, texts with only the escapes JSON needs.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace json_detail {

// Where a document is written: a buffer of its own that a byte goes into with
// a store, not a call, handed to the end of a std::string a piece at a time
// (so that the string is never lengthened ahead of what it holds, which would
// fill it with zeros first). The string holds everything written once the
// JsonOut is gone; nothing else may touch it meanwhile.
class JsonOut {
 public:
  // The most room that room() gives.
  static constexpr size_t kMaxRoom = 1024;

  explicit JsonOut(std::string& out) : out_(out) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() { flush(); }

  // At least `n` (up to kMaxRoom) bytes of room at the returned position, up
  // to end(); written bytes count once advance() is given the position past
  // them.
  char* room(size_t n) {
    if (static_cast<size_t>(buffer_ + kBuffer - w_) < n) flush();
    return w_;
  }
  char* end() { return buffer_ + kBuffer; }
  void advance(char* to) { w_ = to; }

  void put(char c) {
    *room(1) = c;
    ++w_;
  }
  // A literal: its length is known where it is written.
  template <size_t N>
  void put(const char (&literal)[N]) {
    static_assert(N - 1 <= kMaxRoom);
    std::memcpy(room(N - 1), literal, N - 1);
    w_ += N - 1;
  }
  void put(std::string_view text);

 private:
  static constexpr size_t kBuffer = 2 * kMaxRoom;

  void flush() {
    out_.append(buffer_, static_cast<size_t>(w_ - buffer_));
    w_ = buffer_;
  }

  std::string& out_;
  char* w_ = buffer_;
  char buffer_[kBuffer];
};

void write_json(JsonOut& out, const JsonValue& value);
void write_json_string(JsonOut& out, std::string_view text);
void write_json_f32(JsonOut& out, float value);
void write_json_f64(JsonOut& out, double value);
void write_json_unsigned(JsonOut& out, uint64_t value);

}  // namespace json_detail
}  // namespace tollmark
