/*
 * Checks trimming, validation, lower-casing and repair of UTF-8 held in byte strings. Non-ASCII
 * input is spelled as escaped bytes, so the expected results are exact byte sequences.
 */
#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace u = zentu::util::unicode;

TEST(Unicode, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(u::trim(" \t\n audit \r\n"), "audit");
  EXPECT_EQ(u::trim("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000, U+00A0
  EXPECT_EQ(u::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not white space
  EXPECT_EQ(u::trim("   "), "");
  // The three bytes are U+2028, the line separator, which counts as white space.
  EXPECT_TRUE(u::is_blank("\xE2\x80\xA8 "));
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(u::is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(u::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(u::is_valid_utf8("\xE2\x82"));      // truncated
}

TEST(Unicode, LowerCases) {
  // The bytes of Ö pass through unchanged here, while to_lower below maps them.
  EXPECT_EQ(u::ascii_lower("AbC\xC3\x96"), "abc\xC3\x96");
  EXPECT_EQ(u::to_lower("LATEST_ONLY"), "latest_only");
  EXPECT_EQ(u::to_lower("\xC3\x96L"), "\xC3\xB6l");  // Ö -> ö
}

TEST(Unicode, FullLowerExpandsDottedCapitalI) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // One code point may become two, so the result can be longer than the input: the 2 bytes of
  // U+0130 turn into 3.
  const Case cases[] = {
      {"ABC", "abc"},
      {"\xC4\xB0", "i\xCC\x87"},                       // U+0130 -> i + U+0307
      {"X\xC4\xB0Y\xC4\xB0", "xi\xCC\x87yi\xCC\x87"},  // every occurrence
      {"\xC3\x96\xC4\xB0", "\xC3\xB6i\xCC\x87"},       // with a simple mapping beside it
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(u::to_lower_full(c.in), c.want) << c.in;
}

TEST(Unicode, RepairsIllFormedUtf8) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Each bad byte becomes its own U+FFFD (EF BF BD), so the four bytes past U+10FFFF grow to
  // twelve. Literals are split before "b" and "A" because a hex escape would otherwise swallow
  // those letters as digits.
  const Case cases[] = {
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},  // valid: unchanged
      {"", ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: one per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // truncated at the end
      {"\xE2\x82"
       "A\xC3\xA9",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\xC3\xA9"},                                                             // resumes at the next good one
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string out = u::to_valid_utf8(c.in);
    EXPECT_EQ(out, c.want);
    // Repaired text must also satisfy the validator.
    EXPECT_TRUE(u::is_valid_utf8(out));
  }
}
