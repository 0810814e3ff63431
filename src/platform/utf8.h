#pragma once
// UTF-8 checking and decoding for bytes that come from outside: arguments,
// files, request and answer bodies. One strict check and one lossy decoding,
// both on ICU's UTF-8 macros, so that every reader agrees on what is
// well-formed and on how many replacement characters a bad sequence gives:
// one U+FFFD per maximal invalid subpart (the longest start of a well-formed
// sequence, or else a single byte), the usual rule for lossy decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Whether `bytes` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing beyond U+10FFFF, no sequence cut short.
// ASCII runs are passed over a block at a time.
bool is_valid_utf8(std::string_view bytes);

// Whether every byte of `bytes` is below 0x80, looked at a block at a time.
bool is_ascii(std::string_view bytes);

// One step of lossy decoding at `pos` (which must be below bytes.size()):
// moves `pos` past one code point, or past one maximal invalid subpart, which
// reads as U+FFFD with `valid` false.
struct Utf8Step {
  char32_t code_point;
  bool valid;
};
Utf8Step next_code_point(std::string_view bytes, std::size_t& pos);

// `bytes` as UTF-8 text, every maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code points of `bytes`, with the same replacement.
std::u32string lossy_code_points(std::string_view bytes);

// Appends the UTF-8 form of `code_point`; a surrogate or a value beyond
// U+10FFFF, which has none, appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tollmark
