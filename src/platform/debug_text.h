#pragma once
// The debug form of a text: in double quotes, with a backslash before every
// double quote and backslash, \t \r \n \0 for those characters, and \u{...}
// (lower-case hexadecimal) for characters that are not printable or that
// extend a grapheme. Used wherever an error shows a text it carries.

#include <string>
#include <string_view>

namespace tollmark {

std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace tollmark
