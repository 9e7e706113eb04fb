/*
 * Pins the tier that classify_complexity gives for a prompt, a message count and a tools flag. The
 * function is called once per row and a row sets up nothing for the next, so rows can be added or
 * moved freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimizer/classifier.hpp"

namespace {

using namespace zentu;

TEST(Classifier, Table) {
  using optimizer::classifier::classify_complexity;
  using T = optimizer::classifier::ComplexityTier;
  struct Case {
    std::string prompt;
    std::size_t messages;
    bool tools;
    T tier;
  };
  const std::string fence = "```";
  // Limits appear as neighbouring rows: 3000 bytes is Standard and 3001 is Complex, while 149
  // bytes with a trivial keyword is Nano and 150 is Micro. Keep both sides of a pair when a limit
  // moves.
  const std::vector<Case> cases = {
      {"please fix typo in readme", 1, false, T::Nano},
      {"please fix typo in readme", 12, true, T::Complex},
      {"fix\u00a0typo here", 1, false, T::Nano},  // \s is Unicode
      {"what is the trade-off here", 1, false, T::Complex},
      {"list the trade off", 1, false, T::Complex},
      {"think it through Step by Step", 1, false, T::Complex},
      {std::string(3000, 'a'), 1, false, T::Standard},
      {std::string(3001, 'a'), 1, false, T::Complex},
      {"  " + std::string(3000, 'a') + "\n", 1, false, T::Standard},  // trimmed first
      {fence + "\nlint\n" + fence, 1, false, T::Standard},
      {"`lint`", 1, false, T::Standard},
      {std::string(200, 'q'), 1, false, T::Micro},
      {std::string(200, 'q'), 3, true, T::Standard},
      {"json " + std::string(144, 'x'), 1, false, T::Nano},   // 149 bytes
      {"json " + std::string(145, 'x'), 1, false, T::Micro},  // 150 bytes
      {"json " + std::string(145, 'x'), 1, true, T::Standard},
      {"format " +
           [] {
             std::string s;
             // The euro sign takes three bytes in UTF-8, so 7 + 300 gives 307 bytes but just 107
             // characters. Counting characters would put this row under the 150 limit.
             for (int i = 0; i < 100; ++i) s += "\u20ac";
             return s;
           }(),
       1, false, T::Micro},  // 307 bytes: too long for Nano
      {"jsonify this", 1, false, T::Micro},
      {"formatting please", 1, false, T::Micro},
      {"\u00e9json", 1, false, T::Micro},  // no word boundary after a Unicode letter
      {"JSON please", 1, false, T::Nano},
      {"a " + fence + "x" + fence + " json", 1, false, T::Nano},
      {"", 0, false, T::Micro},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_complexity(c.prompt, c.messages, c.tools), c.tier) << c.prompt.substr(0, 60);
}

}  // namespace
