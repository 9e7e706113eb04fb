// The classifier's code stripping against the patterns it stands for:
// "```[\s\S]*?```" and then "`[^`]+`", removed leftmost first as Oniguruma
// finds them.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "onig_reference.hpp"
#include "optimizer/classifier.hpp"

namespace {

using zentu::optimizer::classifier::strip_code;
using zentu::testing::remove_onig_matches;

TEST(ClassifierStripCode, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // In the fence-first row the fence match takes "```a`b```" and leaves " `c` d", then the inline
  // pass drops "`c`" and leaves two spaces before d. With four backticks the match starts at the
  // first one, so the fourth counts as fenced content.
  const Case cases[] = {
      {"fenced block", "a ```x\ny``` b", "a  b"},
      {"unclosed fence stays", "a ```x", "a ```x"},
      {"inline code", "run `ls -l` now", "run  now"},
      {"empty inline code is no code", "a `` b", "a `` b"},
      {"inline code across a line break", "a `x\ny` b", "a  b"},
      {"fence first, then inline", "```a`b``` `c` d", "  d"},
      {"four backticks", "````x```", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_code(c.in), c.out) << c.name;
}

TEST(ClassifierStripCode, AgreesWithThePatterns) {
  // Backtick runs of one to three join into longer runs at random, and the two-byte letter shows
  // up any cut made inside a character.
  const std::string pieces[] = {"`", "``", "```", "a", "\n", " ", "\u00e9"};
  // The fixed seed repeats the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(35);
  // Both bounds are inclusive, hence the minus one; a count of 0 gives an empty text.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(0, 16);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[piece(rng)];
    // The inner call removes fences first. Reversed, "```x```" would lose "`x`" from its middle
    // and leave four backticks.
    const std::string want = remove_onig_matches(R"(`[^`]+`)", remove_onig_matches(R"(```[\s\S]*?```)", text));
    ASSERT_EQ(strip_code(text), want) << testing::PrintToString(text);
  }
}

}  // namespace

TEST(ClassifierKeywords, CaseFoldingBeyondAscii) {
  using zentu::optimizer::classifier::classify_complexity;
  using T = zentu::optimizer::classifier::ComplexityTier;
  struct Case {
    const char* name;
    std::string prompt;
    T tier;
  };
  // The long s and the Kelvin sign lie outside ASCII, so a byte-wise lower-casing would miss both
  // keywords. The last row also has two spaces between its words and must still match.
  const Case cases[] = {
      {"upper case", "THINK THROUGH this", T::Complex},
      {"long s folds to s", "\u017ftep by \u017ftep", T::Complex},
      {"kelvin sign folds to k", "brea\u212a it down", T::Complex},
      {"ascii without a keyword", "rename the variable", T::Micro},
      {"keyword inside a word", "thinkthrough", T::Micro},
      {"short and trivial, mixed case", "Fix  Typo", T::Nano},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_complexity(c.prompt, 1, false), c.tier) << c.name;
}
