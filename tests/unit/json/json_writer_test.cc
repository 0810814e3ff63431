/*
 * Pins the JSON writer's output across several areas. Floats use the shortest digits that read
 * back, with a plain-notation window for each width. String escaping is checked at every byte
 * position a word-at-a-time scan could mishandle. Long documents, integer kinds and object key
 * order are covered too. Strings are compared against an independent byte-by-byte escaper, and
 * floats are read back with strtod and strtof, so correctness is judged against references as well
 * as fixed strings.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace tollmark {
namespace {

// Writes into an empty string, so the result is exactly what write_json_f32 appends for one value.
std::string f32_text(float v) {
  std::string out;
  write_json_f32(out, v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  write_json_f64(out, v);
  return out;
}

struct F32Case {
  float value;
  const char* text;
};

TEST(JsonWriterFloat, F32UsesShortestDigitsAndPlainRangeMinus6To12) {
  // Inside decimal exponents -6 to 12 the value is written plainly, with ".0" added to whole
  // numbers. Outside that window it uses e-notation, with an explicit + for positive exponents.
  // 0.123456789f gives eight digits because fewer would not read back as that float. Infinities
  // and NaN become null, and -0.0 keeps its sign.
  const F32Case cases[] = {
      {0.7f, "0.7"},
      {0.123456789f, "0.12345679"},
      {1.0f, "1.0"},
      {-1.0f, "-1.0"},
      {7.0f, "7.0"},
      {100.0f, "100.0"},
      {12.5f, "12.5"},
      {0.5f, "0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.000001f, "0.000001"},  // E = -6: still plain
      {0.0000001f, "1e-7"},     // E = -7: exponent form
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},  // E = 12: still plain
      {1e13f, "1e+13"},
      {1.5e20f, "1.5e+20"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonWriterFloat, F64UsesShortestDigitsAndPlainRangeMinus5To15) {
  // Doubles use a wider plain window of -5 to 15, so 0.00001 is plain but 0.000001 is 1e-6.
  // 123456789012345678901.0 rounds to the same double as 1.2345678901234568e20, so both give the
  // same text.
  const F64Case cases[] = {
      {1.5, "1.5"},
      {200.0, "200.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},  // E = -5: plain
      {0.000001, "1e-6"},    // E = -6: exponent form
      {0.0000012, "1.2e-6"},
      {1e15, "1000000000000000.0"},  // E = 15: plain
      {1e16, "1e+16"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {123456789012345678901.0, "1.2345678901234568e+20"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWriterFloat, ShortestDigitsReadBackToTheSameValue) {
  // A deterministic spread of doubles and floats over many magnitudes.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step with shifts 13, 7 and 17 from a fixed seed yields the same 20000 values on
    // every run.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    // The mask clears the sign bit and the lowest exponent bit, so the exponent field is at most
    // 0x7FE and never all ones, which would mean infinity or NaN. Zero and subnormals remain
    // possible.
    uint64_t bits = state & 0x7FEFFFFFFFFFFFFFULL;  // finite
    std::memcpy(&d, &bits, sizeof d);
    std::string text = f64_text(d);
    // Exact equality after strtod shows that the shortest digits still name the one value they
    // came from.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    float f;
    // The same for a float made from the upper 32 bits: the sign is cleared and the exponent field
    // is at most 0xFE.
    auto fbits = static_cast<uint32_t>(state >> 32) & 0x7F7FFFFFU;
    std::memcpy(&f, &fbits, sizeof f);
    std::string ftext = f32_text(f);
    EXPECT_EQ(std::strtof(ftext.c_str(), nullptr), f) << ftext;
  }
}

TEST(JsonWriterString, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"caf\xC3\xA9 / tab\t", "\"caf\xC3\xA9 / tab\\t\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b[0m", R"("\u001b[0m")"},
      // Long runs go through the word-at-a-time path; an escape at every offset.
      {"0123456789abcdef\"0123456789abcdef", R"("0123456789abcdef\"0123456789abcdef")"},
      {"01234567\n", R"("01234567\n")"},
      {"0123456\n8", R"("0123456\n8")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterString, EveryByteBelowSpaceIsEscapedAtEveryOffset) {
  for (int c = 0; c < 0x20; ++c) {
    // Offsets 0 to 16 put the control byte at every position of a 16-byte run and one past it.
    for (size_t offset = 0; offset < 17; ++offset) {
      std::string text(offset, 'x');
      text += static_cast<char>(c);
      text += "yz";
      std::string out;
      write_json_string(out, text);
      // The raw byte must be gone from the output, and the "yz" after it must survive, so scanning
      // resumes right after each escape.
      EXPECT_EQ(out.find(static_cast<char>(c)), std::string::npos) << c << " at " << offset;
      EXPECT_EQ(out.substr(out.size() - 3), "yz\"");
    }
  }
}

// The escaped form byte by byte, as the writer must give it whatever path a
// byte takes (a block, the words of a short text, the byte loop).
std::string escaped_byte_by_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Every byte from 0x20 up, including 0x7f and all bytes above 0x7f, is copied unchanged.
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Texts of every length up to three blocks, with one or two bytes of interest
// at every place among fillers of each kind: the bytes next to the stop bytes'
// values, and those beyond ASCII, where a word-wide test could go wrong.
TEST(JsonWriterString, EveryPlaceOfEveryLengthIsEscapedAsByteByByte) {
  // Values on both sides of the bytes that must stop a fast scan, plus high bytes, where a signed
  // or word-wide comparison could misjudge them.
  const char kBytes[] = {'\x00', '\x01', '\x08', '\x1f', ' ',    '!',    '"',    '#',
                         '[',    '\\',   ']',    '\x7f', '\x80', '\xa2', '\xdc', '\xff'};
  // Pairs put two bytes of interest in one text. They run only for lengths up to 34, because each
  // length adds a quadratic number of position pairs, each taken with 25 byte pairs.
  const char kPairs[] = {'"', '\\', '\x1f', ' ', '\x80'};
  const char kFillers[] = {'a', ' ', '\x80', '\xff'};
  size_t failures = 0;
  auto check = [&](const std::string& text) {
    // Starting with "[" checks that the writer appends after what the string already holds instead
    // of overwriting it.
    std::string out = "[";  // written after what the string holds already
    write_json_string(out, text);
    std::string expected = "[";
    expected += escaped_byte_by_byte(text);
    // Every mismatch is counted but only the first ten are reported, so output stays bounded
    // across the many cases.
    if (out != expected && failures++ < 10) {
      ADD_FAILURE() << "text of " << text.size() << " bytes: " << out;
    }
  };
  for (char filler : kFillers) {
    for (size_t length = 0; length <= 48; ++length) {
      check(std::string(length, filler));
      for (size_t at = 0; at < length; ++at) {
        for (char c : kBytes) {
          std::string text(length, filler);
          text[at] = c;
          check(text);
        }
        for (size_t second = at + 1; second < length && length <= 34; ++second) {
          for (char c : kPairs) {
            for (char d : kPairs) {
              std::string text(length, filler);
              text[at] = c;
              text[second] = d;
              check(text);
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A document longer than the writer's buffer, of texts that cross its pieces.
TEST(JsonWriter, LongDocumentsComeOutWhole) {
  JsonArray items;
  std::string expected = "[";
  for (int i = 0; i < 300; ++i) {
    // Lengths follow i*7 mod 2000, giving texts from empty up to 1999 bytes. A newline every 97
    // bytes forces escapes all through them.
    std::string text(static_cast<size_t>(i * 7 % 2000), static_cast<char>('a' + i % 26));
    for (size_t at = 0; at < text.size(); at += 97) text[at] = '\n';
    if (i > 0) expected += ',';
    expected += escaped_byte_by_byte(text);
    // The text moves into the array only after its expected form has been built from it.
    items.push_back(std::move(text));
  }
  expected += "]";
  EXPECT_EQ(to_json(items), expected);
}

TEST(JsonValue, IntegersOfAnyWidthKeepTheirSign) {
  // A non-negative int is stored as Unsigned and a negative one as Signed. Narrower types widen
  // without losing their sign, and the 64-bit extremes come back exactly.
  EXPECT_EQ(JsonValue(5).kind(), JsonValue::Kind::Unsigned);
  EXPECT_EQ(JsonValue(-5).kind(), JsonValue::Kind::Signed);
  EXPECT_EQ(JsonValue(static_cast<int8_t>(-1)).as_signed(), -1);
  EXPECT_EQ(JsonValue(static_cast<uint16_t>(65535)).as_unsigned(), 65535u);
  EXPECT_EQ(JsonValue(std::numeric_limits<uint64_t>::max()).as_unsigned(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(JsonValue(std::numeric_limits<int64_t>::min()).as_signed(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(JsonValue(size_t{3}).as_unsigned(), 3u);
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::Bool);
  EXPECT_EQ(JsonValue("text").kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(std::string("text")).as_string(), "text");
  // 0.5 is exact as a float, so widening it to double still compares equal.
  EXPECT_EQ(JsonValue(0.5f).as_float(), 0.5);
  EXPECT_TRUE(JsonValue().is_null());
  EXPECT_TRUE(JsonValue(nullptr).is_null());
}

TEST(JsonValue, ObjectKeepsKeysInTheOrderAddedAndLaterSetReplaces) {
  // The repeated "b" keeps its first place but takes the value 2.
  JsonObject object{{"b", 1}, {"a", "x"}, {"b", 2}};
  object.set("\xC3\xA9", true);
  object.set("A", nullptr);
  object["c"] = JsonArray{1, -2, 1.5};
  // Setting "a" again keeps it second rather than moving it to the end.
  object.set("a", "x");  // in its place
  EXPECT_EQ(object.size(), 5u);
  EXPECT_EQ(to_json(object), "{\"b\":2,\"a\":\"x\",\"\xC3\xA9\":true,\"A\":null,\"c\":[1,-2,1.5]}");
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(object.find("b")->as_unsigned(), 2u);
  EXPECT_EQ(object.find("z"), nullptr);
  // erase returns true for a key that was present and false once it is gone, and the remaining
  // keys keep their order.
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_EQ(to_json(object), "{\"b\":2,\"\xC3\xA9\":true,\"A\":null,\"c\":[1,-2,1.5]}");
}

TEST(JsonValue, FromEntriesKeepsTheFirstPlaceAndLastValueOfRepeatedKeys) {
  std::vector<JsonObject::Entry> entries;
  entries.emplace_back("k", 1);
  entries.emplace_back("a", 2);
  entries.emplace_back("k", 3);
  entries.emplace_back("k", 4);
  // "k" keeps its first position ahead of "a" and takes its last value, 4.
  EXPECT_EQ(to_json(JsonObject::from_entries(std::move(entries))), R"({"k":4,"a":2})");
}

TEST(JsonWriter, WritesCompactNestedDocuments) {
  JsonValue doc = JsonObject{
      {"service", "tollmark"},
      {"nested", JsonObject{{"z", JsonArray{}}, {"y", JsonObject{}}}},
      {"n", JsonArray{std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(),
                      0.0, 1e39, std::nan("")}},
      {"s", "line\nbreak"},
  };
  // The output has no spaces. 0.0 keeps its ".0", 1e39 lies beyond the plain window so it becomes
  // 1e+39, NaN is null, and the 64-bit extremes are written exactly.
  EXPECT_EQ(to_json(doc), R"({"service":"tollmark","nested":{"z":[],"y":{}},)"
                          R"("n":[18446744073709551615,-9223372036854775808,0.0,1e+39,null],)"
                          R"("s":"line\nbreak"})");
}

}  // namespace
}  // namespace tollmark
