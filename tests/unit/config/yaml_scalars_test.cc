/*
 * Table tests for the YAML scalar helpers. They cover integer parsing with sign, base prefixes and
 * 64-bit overflow; float parsing with the dotted infinity and NaN words; the accepted true, false
 * and null words; and the quoted, shortened form of a text. Each case passes text straight to one
 * helper and compares the result, so the tables fix which spellings are accepted.
 */
#include "config/yaml_scalars.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tollmark::yaml {
namespace {

TEST(YamlScalars, IntegerForms) {
  struct Case {
    const char* text;
    // When false, a leading minus makes the text NotInteger rather than a negative value, as the
    // two "-1" rows show.
    bool allow_minus;
    IntegerForm form;
    bool negative;
    // The size of the number without its sign. A negative may reach 1 << 63, so
    // "-9223372036854775808" is Ok and one more is TooLarge.
    uint64_t magnitude;
  } cases[] = {
      {"0", false, IntegerForm::Ok, false, 0},
      {"+60", false, IntegerForm::Ok, false, 60},
      {"0x3c", false, IntegerForm::Ok, false, 60},
      {"0x3C", false, IntegerForm::Ok, false, 60},
      {"+0x10", false, IntegerForm::Ok, false, 16},
      {"0o17", false, IntegerForm::Ok, false, 15},
      {"0b101", false, IntegerForm::Ok, false, 5},
      {"18446744073709551615", false, IntegerForm::Ok, false, UINT64_MAX},
      {"18446744073709551616", false, IntegerForm::TooLarge, false, 0},
      {"0x1ffffffffffffffff", false, IntegerForm::TooLarge, false, 0},
      {"-1", false, IntegerForm::NotInteger, false, 0},
      {"-1", true, IntegerForm::Ok, true, 1},
      {"-0", true, IntegerForm::Ok, false, 0},
      {"-9223372036854775808", true, IntegerForm::Ok, true, uint64_t{1} << 63},
      {"-9223372036854775809", true, IntegerForm::TooLarge, false, 0},
      {"060", false, IntegerForm::NotInteger, false, 0},
      {"00", false, IntegerForm::NotInteger, false, 0},
      {"1_000", false, IntegerForm::NotInteger, false, 0},
      {"0x", false, IntegerForm::NotInteger, false, 0},
      {"0xg", false, IntegerForm::NotInteger, false, 0},
      {"0o8", false, IntegerForm::NotInteger, false, 0},
      {"0b2", false, IntegerForm::NotInteger, false, 0},
      {"0X3c", false, IntegerForm::NotInteger, false, 0},
      {"+", false, IntegerForm::NotInteger, false, 0},
      {"", false, IntegerForm::NotInteger, false, 0},
      {" 1", false, IntegerForm::NotInteger, false, 0},
      {"1.0", false, IntegerForm::NotInteger, false, 0},
  };
  for (const auto& c : cases) {
    Integer value;
    // value is only inspected for Ok rows, so after TooLarge or NotInteger its contents are not
    // checked.
    EXPECT_EQ(parse_integer(c.text, c.allow_minus, value), c.form) << c.text;
    if (c.form == IntegerForm::Ok) {
      // "-0" comes back with negative false, so a zero magnitude never carries the sign.
      EXPECT_EQ(value.negative, c.negative) << c.text;
      EXPECT_EQ(value.magnitude, c.magnitude) << c.text;
    }
  }
}

TEST(YamlScalars, FloatForms) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},
      {"-2.5", -2.5},
      {"+.5", 0.5},
      {"1.", 1.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"060", 60.0},
      {"1e-400", 0.0},
      {".inf", INFINITY},
      {"-.Inf", -INFINITY},
      {"+.INF", INFINITY},
      {"1e400", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {".iNf", std::nullopt},
      {"-.nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
  };
  // "060" reads as 60.0 here although parse_integer rejects it. "1e-400" underflows to 0.0, while
  // "1e400" fails instead of becoming infinity.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  }
  // NaN never equals itself, so these spellings are checked with std::isnan rather than in the
  // table.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    auto v = parse_float(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

TEST(YamlScalars, Words) {
  // broad_bool_word also takes short and on/off forms, and "tRuE" in mixed case. strict_bool_word
  // below rejects "yes" and "off".
  for (const char* t : {"y", "Y", "yes", "YES", "Yes", "on", "On", "true", "tRuE"}) {
    EXPECT_EQ(broad_bool_word(t), true) << t;
  }
  for (const char* f : {"n", "N", "no", "NO", "off", "Off", "false", "FALSE"}) {
    EXPECT_EQ(broad_bool_word(f), false) << f;
  }
  for (const char* neither : {"", "ye", "yess", "1", "0", "enabled"}) {
    EXPECT_EQ(broad_bool_word(neither), std::nullopt) << neither;
  }
  EXPECT_EQ(strict_bool_word("TRUE"), true);
  EXPECT_EQ(strict_bool_word("False"), false);
  EXPECT_EQ(strict_bool_word("yes"), std::nullopt);
  EXPECT_EQ(strict_bool_word("off"), std::nullopt);
  for (const char* null : {"", "~", "null", "Null", "NULL"})
    EXPECT_TRUE(is_null_word(null)) << null;
  // Lowercase, capitalised and uppercase null count, but "nULL", "none", "nil" and a doubled tilde
  // do not.
  for (const char* text : {"nULL", "none", "nil", "~~"}) EXPECT_FALSE(is_null_word(text)) << text;
}

TEST(YamlScalars, ShownTextIsCutAtACharacterBoundary) {
  // The text is wrapped in double quotes, and an inner quote is backslash-escaped.
  EXPECT_EQ(shown_text("a\"b"), "\"a\\\"b\"");
  const std::string long_text = std::string(59, 'x') + "\xC3\xA9" + "tail";
  // The cut never splits the multi-byte character after the 59 x's: the shown text keeps only the
  // x's, closes its quote, then adds "...".
  EXPECT_EQ(shown_text(long_text), "\"" + std::string(59, 'x') + "\"...");
}

}  // namespace
}  // namespace tollmark::yaml
