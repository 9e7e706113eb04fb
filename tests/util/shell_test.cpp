// Words quoted for a shell come back from sh as they were.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/shell.hpp"

namespace zentu::util::shell {
namespace {

// What sh prints for `printf %s <word>`.
std::string through_sh(const std::string& word) {
  const std::string command = "printf %s " + quote_word(word);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(QuoteWord, OrdinaryWordsStayAndOthersSurviveTheShell) {
  for (const char* plain : {"echo_text", "sha256:0af3", "my-srv.v2", "a@b%c+d=e,f/g"})
    EXPECT_EQ(quote_word(plain), plain);
  EXPECT_EQ(quote_word(""), "''");
  EXPECT_EQ(quote_word("it's"), "'it'\\''s'");
  for (const char* odd : {"two words", "it's", "$(touch /tmp/x)", "`id`", "a;b|c&d", "*", "~", "tab\there",
                          "line\nbreak", "\"dq\"", "back\\slash", "é"})
    EXPECT_EQ(through_sh(odd), odd) << odd;
}

}  // namespace
}  // namespace zentu::util::shell
