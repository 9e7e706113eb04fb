#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace u = zentu::util::unicode;

TEST(Unicode, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(u::trim(" \t\n audit \r\n"), "audit");
  EXPECT_EQ(u::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(u::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not white space
  EXPECT_EQ(u::trim("   "), "");
  EXPECT_TRUE(u::is_blank("\xE2\x80\xA8 "));
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(u::is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(u::is_valid_utf8("\xC0\xAF"));  // overlong
  EXPECT_FALSE(u::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(u::is_valid_utf8("\xE2\x82"));  // truncated
}

TEST(Unicode, LowerCases) {
  EXPECT_EQ(u::ascii_lower("AbC\xC3\x96"), "abc\xC3\x96");
  EXPECT_EQ(u::to_lower("LATEST_ONLY"), "latest_only");
  EXPECT_EQ(u::to_lower("\xC3\x96L"), "\xC3\xB6l");  // Ö -> ö
}
