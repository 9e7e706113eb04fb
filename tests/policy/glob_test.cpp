// The glob language of policy rules.

#include <gtest/gtest.h>

#include "policy/glob.hpp"

namespace zentu::policy {
namespace {

TEST(PolicyGlob, Matching) {
  struct Case {
    std::string glob;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      // `*` crosses "/"; the whole text must match; case counts.
      {"/tmp/*", "/tmp/a/b", true},
      {"/tmp/*", "/tmp/", true},
      {"/tmp/*", "/tmpx", false},
      {"Read*", "read_file", false},
      {"Read*", "ReadFile", true},
      {"read", "read_file", false},
      {"*file", "read_file", true},
      {"", "", true},
      {"", "x", false},
      // `?` is exactly one byte, "/" included.
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"a*", "a\xFF\xFE", true},
      {"*", "line\nbreak", true},
      {"a?b", "a\nb", true},
      // `**/` at the start: any leading directories or none.
      // Consecutive `**` components match like one.
      {"/x/**/**/y", "/x/y", true},
      {"/x/**/**/**/y", "/x/a/b/y", true},
      {"**/**/y", "y", true},
      {"/x/**/**/y", "/x/ay", false},
      {"**/.netrc", ".netrc", true},
      {"**/.netrc", "/home/a/.netrc", true},
      {"**/.netrc", "~/.netrc", true},
      {"**/.netrc", "/.netrc", true},
      {"**/.netrc", "x.netrc", false},
      {"**/.netrc", "/home/a/.netrc.bak", false},
      // "/" and `**` at the end: "/" then anything.
      {"/home/**", "/home/", true},
      {"/home/**", "/home/a/b", true},
      {"/home/**", "/home", false},
      // `**` between two "/": one "/" or any directories.
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"**/.ssh/**", "/home/u/.ssh/id_rsa", true},
      {"**/.ssh/**", ".ssh/config", true},
      {"**/.ssh/**", "/home/u/.ssh", false},
      {"**/.ssh/**", "/home/u/.sshx/k", false},
      {"**/.aws/credentials", "/root/.aws/credentials", true},
      // `**` alone, and beside other characters (like `*`).
      {"**", "", true},
      {"**", "/any/thing", true},
      {"a**", "a/b/c", true},
      {"**a", "x/ya", true},
      {"x**/y", "x/y", true},
      {"x**/y", "xz/q/y", true},
      // Classes: ranges, negation with ! or ^, "]" first, "-" at the ends.
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^a]", "/", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"[\\]]", "]", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      // Brace alternatives, with globs inside; `**/` at an alternative's start.
      {"{a,b}", "b", true},
      {"{a,b}", "ab", false},
      {"*.{rs,toml}", "src/main.rs", true},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "x.py", false},
      {"{**/.ssh/**,/etc/*}", ".ssh/x", true},
      {"{**/.ssh/**,/etc/*}", "/etc/passwd", true},
      {"{a,}b", "b", true},
      {"a,b", "a,b", true},
      // A backslash makes the next character literal.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"\\{a,b\\}", "{a,b}", true},
      {"\\a", "a", true},
      // Nothing is normalised: no tilde expansion, no separator folding.
      {"/home/u/*", "~/x", false},
      {"a/b", "a\\b", false},
      {"a.b", "axb", false},
      {"(x)+", "(x)+", true},
      {"$^", "$^", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.text), c.match) << "glob " << c.glob << " text " << c.text;
    EXPECT_EQ(g->source(), c.glob);
  }
}

TEST(PolicyGlob, Faults) {
  struct Case {
    std::string glob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[a-", "error parsing glob '[a-': unclosed character class; missing ']'"},
      {"[ab", "error parsing glob '[ab': unclosed character class; missing ']'"},
      {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{'"},
      {"{a,{b,c}}", "error parsing glob '{a,{b,c}}': nested alternate groups are not allowed"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[a\\", "error parsing glob '[a\\': unclosed character class; missing ']'"},
      {"a\xFF*", "error parsing glob 'a\xFF*': invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_FALSE(g.has_value()) << c.glob;
    EXPECT_EQ(g.error(), c.error);
  }

  auto none = compile_glob(std::nullopt, "r");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = compile_glob(std::string("[a-"), "my-rule");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "rule 'my-rule': invalid glob '[a-': error parsing glob '[a-': unclosed character class; "
            "missing ']'");
}

// Globs come from a file the agent can write: matching stays linear however
// the glob and the text are made. The timing is measured in bench_policy.
TEST(PolicyGlob, HostileGlobsAndTextsAreDecided) {
  const std::string long_a(1 << 20, 'a');
  auto g = Glob::compile("**/a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(long_a));
  EXPECT_TRUE(g->matches(long_a + "b"));
  EXPECT_TRUE(g->matches("/x/" + long_a + "b"));

  // The longest glob taken, made as hard to match as it can be, is decided
  // too; one byte more is refused (thousands of stars would take seconds).
  std::string stars;
  while (stars.size() + 2 < kMaxGlobBytes) stars += "a*";
  stars += "bb";
  ASSERT_EQ(stars.size(), kMaxGlobBytes);
  auto hard = Glob::compile(stars);
  ASSERT_TRUE(hard.has_value()) << hard.error();
  EXPECT_FALSE(hard->matches(long_a));
  auto h = Glob::compile(stars + "*");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), "error parsing glob '" + stars + "*': glob is longer than 1024 bytes");
}

}  // namespace
}  // namespace zentu::policy
