#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tollmark {
namespace {

const std::string kR(kReplacementCharacter);

// Each case: bytes, their lossy reading, and how many maximal invalid
// subparts (replacement characters) that reading has.
struct ByteCase {
  const char* name;
  std::string bytes;
  std::string lossy;
  int replacements;
};

const ByteCase kCases[] = {
    {"empty", "", "", 0},
    {"ascii", "plain text", "plain text", 0},
    {"embedded nul", std::string("a\0b", 3), std::string("a\0b", 3), 0},
    {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9", 0},
    {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC", 0},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
    {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 0},
    {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80", 0},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},
    {"literal U+FFFD", kR, kR, 0},
    // A sequence cut short is one subpart, however many of its bytes came.
    {"four-byte cut after three", "--Hello\xF0\x90\x80World", "--Hello" + kR + "World", 1},
    {"four-byte cut after two", "\xF0\x9F", kR, 1},
    {"three-byte cut at the end", "a\xE2\x82", "a" + kR, 1},
    {"two-byte cut at the end", "a\xC3", "a" + kR, 1},
    {"cut short by a lead byte", "\xC3\xC3\xA9", kR + "\xC3\xA9", 1},
    {"cut short then whole", "\xF0\x90\x80\xF0\x90\x80\x80", kR + "\xF0\x90\x80\x80", 1},
    // Overlong forms: the lead byte can start nothing, so each byte counts.
    {"overlong slash C0", "\xC0\xAF", kR + kR, 2},
    {"overlong C1", "\xC1\xBF", kR + kR, 2},
    {"overlong three-byte", "\xE0\x80\xAF", kR + kR + kR, 3},
    {"overlong three-byte high", "\xE0\x9F\xBF", kR + kR + kR, 3},
    {"overlong four-byte", "\xF0\x80\x80\xAF", kR + kR + kR + kR, 4},
    // Surrogates, alone and as a CESU-8 pair.
    {"lead surrogate", "\xED\xA0\x80", kR + kR + kR, 3},
    {"trail surrogate", "\xED\xBF\xBF", kR + kR + kR, 3},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", kR + kR + kR + kR + kR + kR, 6},
    // Beyond U+10FFFF and bytes that never occur.
    {"U+110000", "\xF4\x90\x80\x80", kR + kR + kR + kR, 4},
    {"lead F5", "\xF5\x80\x80\x80", kR + kR + kR + kR, 4},
    {"five-byte form", "\xF8\x88\x80\x80\x80", kR + kR + kR + kR + kR, 5},
    {"FE and FF", "\xFE\xFF", kR + kR, 2},
    // Continuation bytes with no lead.
    {"lone continuation",
     "a\x80"
     "b",
     "a" + kR + "b", 1},
    {"continuations after a whole character", "\xC3\xA9\xBF\x80", "\xC3\xA9" + kR + kR, 2},
    // Past the block-at-a-time ASCII scan: faults after, inside and at the
    // edge of 16- and 8-byte blocks.
    {"fault after a long ascii run", std::string(40, 'x') + "\xFF" + std::string(20, 'y'),
     std::string(40, 'x') + kR + std::string(20, 'y'), 1},
    {"cut short at a block edge", std::string(15, 'x') + "\xE2\x82" + std::string(16, 'y'),
     std::string(15, 'x') + kR + std::string(16, 'y'), 1},
    {"fault at byte 8", std::string(8, 'x') + "\x80", std::string(8, 'x') + kR, 1},
    {"whole characters between ascii blocks",
     std::string(16, 'x') + "\xC3\xA9" + std::string(16, 'y') + "\xF0\x9F\x98\x80",
     std::string(16, 'x') + "\xC3\xA9" + std::string(16, 'y') + "\xF0\x9F\x98\x80", 0},
};

TEST(Utf8, LossyReadingGivesOneReplacementPerMaximalInvalidSubpart) {
  for (const ByteCase& c : kCases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
  }
}

TEST(Utf8, StrictCheckAcceptsExactlyTheCasesWithoutReplacements) {
  for (const ByteCase& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.replacements == 0) << c.name;
  }
}

TEST(Utf8, CodePointsAndStepsAgreeWithTheLossyText) {
  for (const ByteCase& c : kCases) {
    std::u32string points = lossy_code_points(c.bytes);
    std::string encoded;
    for (char32_t p : points) append_utf8(encoded, p);
    EXPECT_EQ(encoded, c.lossy) << c.name;

    int invalid_steps = 0;
    std::size_t steps = 0;
    for (std::size_t pos = 0; pos < c.bytes.size(); ++steps) {
      const std::size_t before = pos;
      Utf8Step step = next_code_point(c.bytes, pos);
      ASSERT_GT(pos, before) << c.name;
      ASSERT_LE(pos, c.bytes.size()) << c.name;
      ASSERT_LT(steps, points.size()) << c.name;
      EXPECT_EQ(step.code_point, points[steps]) << c.name;
      if (!step.valid) {
        ++invalid_steps;
        EXPECT_EQ(step.code_point, U'\uFFFD') << c.name;
      }
    }
    EXPECT_EQ(steps, points.size()) << c.name;
    EXPECT_EQ(invalid_steps, c.replacements) << c.name;
  }
}

TEST(Utf8, AppendWritesTheShortestFormAndReplacesNonScalars) {
  struct Case {
    char32_t code_point;
    std::string utf8;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kR},
      {0xDFFF, kR},
      {0x110000, kR},
      {0xFFFFFFFF, kR},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "<" + c.utf8) << std::hex << static_cast<uint32_t>(c.code_point);
  }
}

// Well-formedness straight from the table of well-formed byte sequences,
// one byte at a time: the reference the fast checks are measured against.
bool reference_valid(const std::string& s) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = at(i);
    std::size_t length = c < 0x80   ? 1
                         : c < 0xC2 ? 0
                         : c < 0xE0 ? 2
                         : c < 0xF0 ? 3
                         : c < 0xF5 ? 4
                                    : 0;
    if (length == 0 || s.size() - i < length) return false;
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char b = at(i + k);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// Mostly-ASCII texts with a few multi-byte characters, some of them broken:
// the mix that crosses the block scan's edges in every way.
TEST(Utf8, StrictCheckMatchesTheReferenceOnMixedTexts) {
  std::mt19937 random(20261215);
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                "\xF4\x8F\xBF\xBF"};
  int invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 48);
    while (static_cast<int>(text.size()) < length) {
      switch (random() % 8) {
        case 0:
          text += pieces[random() % std::size(pieces)];
          break;
        case 1:
          if (random() % 4 == 0) text += static_cast<char>(0x80 + random() % 0x80);
          break;
        default:
          text += static_cast<char>('a' + random() % 26);
      }
    }
    // Sometimes cut the text inside its last character.
    if (!text.empty() && random() % 4 == 0) text.pop_back();
    const bool expected = reference_valid(text);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(is_valid_utf8(text), expected) << testing::PrintToString(text);
    ASSERT_EQ(lossy_utf8(text) == text, expected) << testing::PrintToString(text);
    ASSERT_TRUE(is_valid_utf8(lossy_utf8(text))) << testing::PrintToString(text);
  }
  // Both kinds were tried.
  EXPECT_GT(invalid, 1000);
  EXPECT_LT(invalid, 19000);
}

// One byte of 0x80 or above anywhere, on either side of the 16- and 8-byte
// blocks, makes a text not ASCII; 0x7F and NUL are ASCII.
TEST(Utf8, IsAsciiFindsAHighByteAtEveryPosition) {
  for (size_t length = 0; length <= 40; ++length) {
    const std::string ascii(length, '\x7F');
    EXPECT_TRUE(is_ascii(ascii)) << length;
    EXPECT_TRUE(is_ascii(std::string(length, '\0'))) << length;
    for (size_t at = 0; at < length; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        std::string text = ascii;
        text[at] = high;
        EXPECT_FALSE(is_ascii(text)) << length << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tollmark
