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
      {"^[[:alpha:]$", ":", true},  // a class of characters, never a POSIX class
      {"^[[:alpha:]$", "b", false},
      {"^(?<year>\\d{4})-\\d\\d$", "2024-01", true},
      {"^[]$", "a", false},
      {"^[^]$", "a", true},
      {"^[\\b]$", "\b", true},
      {"^a\\/b$", "a/b", true},
      // Word boundaries between code points, never inside one.
      {"\\B",
       "a\xE2\x80\xA8"
       "c",
       false},
      {"\\B", "\xE2\x80\xA8", true},  // before and after it: no word character on either side
      {"\\B", "ab", true},
      {"a\\Bb", "ab", true},
      {"\\b", "\xE2\x80\xA8", false},
      {"\\bc",
       "\xC3\xA9"
       "c",
       true},
      {"x|\\B", "\xC3\xA9!", true},
      {"^x{2,3}?$", "xx", true},
      {"^(?:ab){2}$", "abab", true},
      {"^[{}]$", "}", true},
      {"^\\{$", "{", true},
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
      {"(", "unterminated group at offset 0"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 1"},
      {"a{,3}", "incomplete quantifier at offset 1"},
      {"^*", "nothing to repeat at offset 1"},
      {"a{257}", "repeats a part 257 times, more than 256"},
  };
  for (const auto& c : cases) {
    auto re = regex::compile(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_NE(re.error().find(c.message_part), std::string::npos) << c.pattern << ": " << re.error();
    EXPECT_TRUE(re.error().starts_with("invalid pattern: ")) << re.error();
  }
}

// ECMAScript's grammar under the `u` flag, as admission applies it: a
// quantifier only after an atom, braces only as a whole quantifier, and
// repetition bounded; valid constructs without a linear form are left to
// the build, which names them.
TEST(EcmaRegex, AdmissionRefusesWhatEcmaScriptRefusesAndBoundsRepetition) {
  struct Case {
    const char* pattern;
    const char* refusal;  // empty: admitted
  } cases[] = {
      {"a{,3}", "invalid_regex"},
      {"^*", "invalid_regex"},
      {"\\b+", "invalid_regex"},
      {"$??", "invalid_regex"},
      {"\\B{2}", "invalid_regex"},
      {"(?=a)*", "invalid_regex"},
      {"(?!a)+", "invalid_regex"},
      {"(?<=a)?", "invalid_regex"},
      {"*", "invalid_regex"},
      {"a|*", "invalid_regex"},
      {"(*)", "invalid_regex"},
      {"a**", "invalid_regex"},
      {"a*??", "invalid_regex"},
      {"{", "invalid_regex"},
      {"}", "invalid_regex"},
      {"]", "invalid_regex"},
      {"^[[:alpha:]]$", "invalid_regex"},  // the class ends at the first ']'
      {"a{", "invalid_regex"},
      {"a{1", "invalid_regex"},
      {"a{1,2", "invalid_regex"},
      {"a{x}", "invalid_regex"},
      {"a{2,1}", "invalid_regex"},
      {"(", "invalid_regex"},
      {")", "invalid_regex"},
      {"\\k", "invalid_regex"},
      {"(?=a)b)", "invalid_regex"},  // a syntax error after an unsupported construct
      {"a{2}", ""},
      {"a{2,}", ""},
      {"a{2,3}?", ""},
      {"a*?", ""},
      {"(?:a)*", ""},
      {"(a)+", ""},
      {"[{}*]", ""},
      {"\\{\\}", ""},
      {"x{0}", ""},
      {"(?=a)", ""},   // valid: the build refuses it by name
      {"(a)\\1", ""},  // likewise
      {"a{256}", ""},
      // Patterns as tool schemas write them.
      {"^[a-zA-Z0-9_-]{1,64}$", ""},
      {"^(\\([0-9]{3}\\))?[0-9]{3}-[0-9]{4}$", ""},
      {"^\\d{4}-\\d{2}-\\d{2}$", ""},
      {"^https?://[^\\s/$.?#].[^\\s]*$", ""},
      {"^\\S+@\\S+\\.\\S+$", ""},
      {"^[^/]+(?:/[^/]+)*$", ""},
      {".*", ""},
      {"a{257}", "limit_exceeded:regex_repetition 257 > 256"},
      {"a{1,1000}", "limit_exceeded:regex_repetition 1000 > 256"},
      {"a{300,}", "limit_exceeded:regex_repetition 300 > 256"},
      {"(?:a{16}){16}", ""},
      {"((a{16})){16}", ""},
      {"(?:a{20}){20}", "limit_exceeded:regex_repetition 400 > 256"},
      {"(?:(?:a{4}b){8}){9}", "limit_exceeded:regex_repetition 288 > 256"},
      {"a{99999999999999999999999}", "limit_exceeded:regex_repetition 18446744073709551615 > 256"},
  };
  for (const auto& c : cases) {
    const auto refusal = regex::admission_check(c.pattern);
    EXPECT_EQ(refusal ? refusal->display() : "", c.refusal) << c.pattern;
  }
}

}  // namespace
