#include "texts.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>

namespace tollmark::bench {
namespace {

constexpr std::string_view kCodeWords[] = {
    "int",       "auto",       "const",     "std::vector<int>",
    "values",    "count",      "size_t",    "return",
    "if",        "else",       "for",       "while",
    "(",         ")",          "{",         "}",
    ";",         "=",          "+",         "<",
    "->",        ".",          ",",         "[i]",
    "0",         "1",          "nullptr",   "static",
    "node",      "next",       "left",      "right",
    "key",       "value",      "map",       "insert",
    "begin()",   "end()",      "push_back", "size()",
    "result",    "total",      "offset",    "buffer",
    "char",      "uint8_t",    "len",       "data",
    "//",        "parse",      "header",    "HttpParser",
    "token",     "state",      "input",     "output",
    "line",      "column",     "name",      "path",
    "struct",    "class",      "public:",   "private:",
    "void",      "bool",       "true",      "false",
    "template",  "typename",   "namespace", "using",
    "MAX_SIZE",  "TODO:",      "labels",    "details",
    "latest",    "rebuild",    "errors",    "runner",
    "tests",     "run",        "fix",       "plan",
    "ErrorCode", "BuildQueue", "checksum",  "unittest",
    "#include",  "<string>",
};
constexpr std::string_view kSeparators[] = {" ", " ", " ", " ", " ", "", "\n", "\n    "};

// The longest keyword is 18 bytes long: a keyword that a new word completes
// starts at most 17 bytes before it.
constexpr size_t kReach = 17;

bool matches_nothing(std::string_view text) {
  std::vector<ChatMessage> messages = {
      ChatMessage{Role::User, MessageContent::plain(std::string(text)), {}, {}, {}, {}}};
  return classify_intent(messages).intent == Intent::Unknown;
}

// Code words drawn from a fixed seed; a word that would complete a keyword is
// drawn again, so no keyword of any group occurs in the result.
std::string code(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  auto pick = [&random](const auto& list) {
    return std::string_view(list[random() % std::size(list)]);
  };
  std::string text;
  while (text.size() < size) {
    const size_t before = text.size();
    text += pick(kCodeWords);
    text += pick(kSeparators);
    const size_t from = before > kReach ? before - kReach : 0;
    if (!matches_nothing(std::string_view(text).substr(from))) text.resize(before);
  }
  text.resize(size);
  return text;
}

std::string sized(std::string text, size_t size) {
  while (text.size() < size) text += " Thanks.";
  text.resize(size);
  return text;
}

}  // namespace

std::vector<Shape> shapes() {
  // Line feeds around the comments: no keyword holds one, so none can span
  // the joins.
  const std::string comment = "\n// understand the offsets first\n";
  const std::string arrow = "\n// offsets \u2192 bytes\n";
  return {
      {"code_3000", code(3000, 1), Intent::Unknown},
      {"late_group_3000", code(2250, 2) + comment + code(3000 - 2250 - comment.size(), 3),
       Intent::Exploration},
      {"code_non_ascii_3000", code(1500, 4) + arrow + code(3000 - 1500 - arrow.size(), 5),
       Intent::Unknown},
      {"question_200",
       sized("Could you make the parser return early when the input is empty? Right now it "
             "walks the whole buffer and allocates a vector first, which seems wasteful for "
             "the common case of an empty body.",
             200),
       Intent::Unknown},
      {"one_byte", "x", Intent::Unknown},
  };
}

}  // namespace tollmark::bench
