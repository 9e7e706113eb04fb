#include <gtest/gtest.h>

#include "schema/ecma_regex.hpp"

namespace {

namespace regex = zentu_schema::regex;

TEST(EcmaRegex, MatchesWithEcmaScriptMeaning) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"^\\d$", "7", true},
      {"^\\d$", "\xDF\x80", false},  // N'Ko digit zero: \d is ASCII
      {"^\\D$", "\xDF\x80", true},
      {"^\\w$", "\xC3\xA9", false},  // é: \w is ASCII
      {"^\\W$", "\xC3\xA9", true},
      {"^[\\w-]+$", "a-b_c", true},
      {"^\\s$", "\x0B", true},          // vertical tab
      {"^\\s$", "\xC2\xA0", true},      // no-break space
      {"^\\s$", "\xEF\xBB\xBF", true},  // byte order mark
      {"^\\s$", "\xE3\x80\x80", true},  // ideographic space
      {"^\\S$", "\xE3\x80\x80", false},
      {"^[^\\s]$", "\xE2\x80\xA9", false},  // paragraph separator
      {"^[a\\S]$", "x", true},
      {"^[a\\S]$", " ", false},
      {"^\\cC$", "\x03", true},
      {"^\\cc$", "\x03", true},
      {"^\\t$", "\t", true},
      {"^\\u00e9$", "\xC3\xA9", true},
      {"^\\u{1F432}$", "\xF0\x9F\x90\xB2", true},
      {"^\\uD83D\\uDC32$", "\xF0\x9F\x90\xB2", true},
      {"^.$", "\xF0\x9F\x90\xB2", true},  // one code point
      {"^.$", "\n", false},
      {"^.$", "\xE2\x80\xA8", false},  // line separator
      {"^abc$", "abc\n", false},       // $ is the end of the text only
      {"a", "bab", true},              // unanchored search
      {"\\p{Letter}cole",
       "l'\xC3\xA9"
       "cole",
       true},
      {"^\\p{digit}+$", "\xE0\xA7\xAA\xE0\xA7\xA8", true},  // Bengali digits
      {"^\\P{L}$", "1", true},
      {"^[[:alpha:]]$", ":]", true},  // a class of characters then "]", never a POSIX class
      {"^[[:alpha:]]$", ":", false},
      {"^(?<year>\\d{4})-\\d\\d$", "2024-01", true},
      {"^[]$", "a", false},
      {"^[^]$", "a", true},
      {"^[\\b]$", "\b", true},
      {"^a\\/b$", "a/b", true},
  };
  for (const auto& c : cases) {
    auto re = regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(regex::search(**re, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(EcmaRegex, ConstructsWithoutALinearFormFailToBuild) {
  struct Case {
    const char* pattern;
    const char* message_part;
  } cases[] = {
      {"(?=a)b", "look-around assertions are not supported at offset 0"},
      {"a(?!b)", "look-around assertions are not supported at offset 1"},
      {"(?<=a)b", "look-around assertions are not supported"},
      {"(?<!a)b", "look-around assertions are not supported"},
      {"(a)\\1", "back-references are not supported at offset 3"},
      {"(?<n>a)\\k<n>", "back-references are not supported"},
      {"\\a", "invalid escape at offset 0"},
      {"\\c1", "invalid control escape"},
      {"\\uD800", "lone surrogate escape"},
      {"[a", "unterminated character class at offset 0"},
      {"(", "invalid pattern: missing )"},
      {"a{2,1}", "invalid pattern: invalid repetition size: {2,1}"},
  };
  for (const auto& c : cases) {
    auto re = regex::compile(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_NE(re.error().find(c.message_part), std::string::npos) << c.pattern << ": " << re.error();
    EXPECT_TRUE(re.error().starts_with("invalid pattern: ")) << re.error();
  }
}

}  // namespace
