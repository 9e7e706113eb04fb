/*
 * Checks compressed text byte for byte. The Shrink tables send whole texts through shrink_text,
 * which trims lines, compacts fenced JSON and cuts comments and docstrings from fenced Python and
 * Rust. The PruneCodeBlock tests then call that last step directly for its size limit, nesting and
 * remembered results. The Fences tests check the scan that finds the blocks, first by hand-counted
 * offsets and then against an RE2 pattern run over random texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "compressor/ast.hpp"
#include "compressor/shrink.hpp"

using zentu::compressor::ast::kMaxCodeBytes;
using zentu::compressor::ast::prune_code_block;
using zentu::compressor::shrink::Fence;
using zentu::compressor::shrink::next_fence;
using zentu::compressor::shrink::shrink_text;

namespace {

// One table row: name is printed when the row fails, and out is the exact text expected from in,
// white space included.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// EXPECT rather than ASSERT lets the remaining rows run after one fails, so a single run shows the
// full extent of a change.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(shrink_text(c.in), c.out) << c.name;
}

// A carriage return goes only as part of the white space ending a line, so "a  \r\n" becomes "a\n"
// while "a\rb" keeps its own. Trimming has to come before blank lines are counted: in "a\n
// \n\t\n b" the two middle lines are blank only once trimmed, and then shrink to one.
TEST(ShrinkLines, TrailingWhiteSpaceAndBlankRuns) {
  run_table({
      {"empty", "", ""},
      {"crlf and runs", "a  \r\nb\t\n\n\n\nc", "a\nb\n\nc"},
      {"final break kept", "a\n", "a\n"},
      {"final blank line kept", "a\n\n", "a\n\n"},
      {"leading run becomes one", "\n\n\nx", "\nx"},
      {"lone cr inside a line stays", "a\rb\nc", "a\rb\nc"},
      {"blank lines of spaces are blank", "a\n   \n\t\n b", "a\n\n b"},
      {"unicode white space at the end", "a\u00a0\u3000\nb\u2003", "a\nb"},
      {"white space only", "  \t ", ""},
      {"leading indentation kept", "  a  \n    b", "  a\n    b"},
  });
}

// A body is rewritten only if all of it parses as one JSON value. A trailing comma or a second
// value leaves the block as it was, and so does a fence name that is not exactly "json".
TEST(ShrinkJson, FencedJsonIsWrittenCompactly) {
  run_table({
      {"reformatted, members sorted", "see\n```json\n{ \"b\": 1,\n\"a\": [1, 2] }\n```\nend",
       "see\n```json\n{\"a\":[1,2],\"b\":1}\n```\nend"},
      {"white space after the fence name", "```json\n\n[ 1 ,2 ]\n```", "```json\n[1,2]\n```"},
      {"two blocks", "```json\n[ 1 ]\n```\nx\n```json\n{ }\n```", "```json\n[1]\n```\nx\n```json\n{}\n```"},
      {"trailing comma stays", "```json\n{ \"a\": 1, }\n```", "```json\n{ \"a\": 1, }\n```"},
      {"two values stay", "```json\n1 2\n```", "```json\n1 2\n```"},
      {"capitals not touched", "```JSON\n{ \"a\": 1 }\n```", "```JSON\n{ \"a\": 1 }\n```"},
      {"jsonc not touched", "```jsonc\n{ \"a\": 1 }\n```", "```jsonc\n{ \"a\": 1 }\n```"},
      {"unclosed not touched", "```json\n{ \"a\": 1 }\n", "```json\n{ \"a\": 1 }\n"},
  });
}

// A cut runs from the first to the last byte of the comment or docstring, so the indentation
// before it and the line break after it remain. The two spaces left after "return 1" show that
// lines are not trimmed again once code is pruned. A string counts as a docstring only as the
// first thing in its module, class or function, and even a comment ahead of it changes that.
TEST(ShrinkCode, PythonCommentsAndDocstrings) {
  run_table({
      {"docstring and comment cut, surroundings kept",
       "```python\ndef f():\n    \"\"\"Doc.\"\"\"\n    return 1  # one\n```",
       "```python\ndef f():\n    \n    return 1  \n```"},
      {"module docstring", "```python\n\"\"\"Module.\"\"\"\nimport os\n```", "```python\n\nimport os\n```"},
      {"class docstring", "```python\nclass A:\n    'doc'\n    x = 1\n```",
       "```python\nclass A:\n    \n    x = 1\n```"},
      {"a later string statement stays", "```python\ndef f():\n    x = 1\n    \"\"\"not a docstring\"\"\"\n```",
       "```python\ndef f():\n    x = 1\n    \"\"\"not a docstring\"\"\"\n```"},
      {"comment before the docstring keeps it", "```python\n# c\n\"\"\"Doc.\"\"\"\nx = 1\n```",
       "```python\n\n\"\"\"Doc.\"\"\"\nx = 1\n```"},
      {"hash inside a string stays", "```python\nx = \"# not a comment\"  # real\n```",
       "```python\nx = \"# not a comment\"  \n```"},
      {"docstring assignment stays", "```python\ns = \"\"\"text\"\"\"\n```", "```python\ns = \"\"\"text\"\"\"\n```"},
      {"syntax errors still pruned", "```python\ndef (:\n  # gone\n```", "```python\ndef (:\n  \n```"},
      {"white space before the break dropped", "```python\n\n# c\nx\n```", "```python\n\nx\n```"},
  });
}

TEST(ShrinkCode, RustComments) {
  run_table({
      // The grammar ends a doc comment after its line break, a plain line
      // comment before it; the ranges are cut as the parser reports them.
      {"doc, line and block comments cut",
       "```rust\n/// Adds.\nfn add(a: i32) -> i32 {\n    // note\n    a /* inline */ + 1\n}\n```",
       "```rust\nfn add(a: i32) -> i32 {\n    \n    a  + 1\n}\n```"},
      {"slashes inside strings stay", "```rust\nlet u = \"http://x\"; let c = \"/* no */\";\n```",
       "```rust\nlet u = \"http://x\"; let c = \"/* no */\";\n```"},
      {"inner doc comment", "```rust\n//! Crate.\nmod a;\n```", "```rust\nmod a;\n```"},
      {"nested block comment", "```rust\nx /* a /* b */ c */;\n```", "```rust\nx ;\n```"},
  });
}

// Names match exactly, so "Rust" and "py" do not stand for the known languages. Outside a fence "#
// b" is plain text and loses only its trailing spaces.
TEST(ShrinkCode, OtherFencesAreNotTouched) {
  run_table({
      {"capital Rust", "```Rust\n// c\nfn f() {}\n```", "```Rust\n// c\nfn f() {}\n```"},
      {"py", "```py\n# c\n```", "```py\n# c\n```"},
      {"unclosed python", "```python\nx = 1  # c\n", "```python\nx = 1  # c\n"},
      {"no fences: line pass only", "a  \n\n\n# b  ", "a\n\n# b"},
      {"javascript", "```js\n// c\n```", "```js\n// c\n```"},
  });
}

// Each pass keeps to its own part of the text: the blank run between the fences shrinks to one
// line, while the space left before the cut Python comment survives.
TEST(ShrinkCode, JsonAndCodeBlocksTogether) {
  EXPECT_EQ(shrink_text("Fix:\n```python\nx = 1 # a\n```\n\n\n\nData:\n```json\n{ \"k\" : true }\n```\n"),
            "Fix:\n```python\nx = 1 \n```\n\nData:\n```json\n{\"k\":true}\n```\n");
}

// The limit is inclusive: code of exactly kMaxCodeBytes is pruned, and one byte more comes back
// unchanged.
TEST(PruneCodeBlock, SizeLimit) {
  const std::string comment = "# c\n";
  // The size must be at least the comment's 4 bytes, because the unsigned subtraction would wrap
  // round below that.
  auto block_of = [&](std::size_t size) {
    std::string code = comment;
    code.append(size - comment.size(), 'x');
    return code;
  };
  const std::string at_limit = block_of(kMaxCodeBytes);
  // Only the three bytes "# c" are cut; the line break after them stays, so the result starts with
  // it.
  EXPECT_EQ(prune_code_block("python", at_limit), at_limit.substr(3));
  const std::string over = block_of(kMaxCodeBytes + 1);
  EXPECT_EQ(prune_code_block("python", over), over);
}

TEST(PruneCodeBlock, UnknownLanguageUnchanged) {
  EXPECT_EQ(prune_code_block("go", "// c\n"), "// c\n");
  EXPECT_EQ(prune_code_block("python", ""), "");
}

// A walk that recursed once per bracket would need 5000 nested calls here. The comment sits after
// the brackets, so cutting it also proves that the walk came back out and went on.
TEST(PruneCodeBlock, DeepNestingDoesNotExhaustTheStack) {
  const std::size_t depth = 5000;
  std::string code = "x = " + std::string(depth, '[') + std::string(depth, ']') + "  # tail\n";
  std::string want = "x = " + std::string(depth, '[') + std::string(depth, ']') + "  \n";
  EXPECT_EQ(prune_code_block("python", code), want);
}

TEST(PruneCodeBlock, SameCodeInEachLanguageKeepsItsOwnResult) {
  // "#" starts a comment in Python only, "//" in Rust only; the second and
  // third calls find the first ones' results remembered.
  const std::string code = "x = 1 # a\ny = 2 // b\n";
  // If results were remembered by code alone, the first Rust call would already get the Python
  // text back.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(prune_code_block("python", code), "x = 1 \ny = 2 // b\n") << round;
    EXPECT_EQ(prune_code_block("rust", code), "x = 1 # a\ny = 2 \n") << round;
  }
}

// The blocks as a scan from the start sees them, one after the other.
std::vector<std::string> fences_of(std::string_view text, std::span<const std::string_view> names) {
  // Each entry reads "start-end name [body]". Offsets are bytes from the start of the whole text,
  // even when the scan resumes further on.
  std::vector<std::string> out;
  // Resuming at the end of the last block keeps blocks from overlapping, yet lets one start right
  // there, as with "13-26" after "0-13" in the table below.
  for (auto f = next_fence(text, 0, names); f; f = next_fence(text, f->end, names))
    out.push_back(std::to_string(f->start) + "-" + std::to_string(f->end) + " " + std::string(f->name) + " [" +
                  std::string(f->body) + "]");
  return out;
}

TEST(Fences, Table) {
  constexpr std::string_view kJson[] = {"json"};
  struct FenceCase {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<FenceCase> cases = {
      {"plain", "a\n```json\n{}\n```\nb", {"2-16 json [{}]"}},
      {"blank lines before the body are white space", "```json \n\n\t\n[1]\n```", {"0-19 json [[1]]"}},
      {"no-break space before the line break", "```json\u00a0\n1\n```", {"0-15 json [1]"}},
      {"empty body", "```json\n\n```", {"0-12 json []"}},
      {"closing fence inside the white space", "```json\n \n```", {"0-13 json [ ]"}},
      {"other text after the name", "```jsonc\n1\n```", {}},
      {"four backticks", "````json\n1\n```", {"1-14 json [1]"}},
      {"unclosed", "```json\n1\n``", {}},
      {"body stops at the first closing", "```json\n1\n```\n2\n```", {"0-13 json [1]"}},
      {"ill-formed body", "```json\n\xff\n```", {}},
      {"ill-formed body, closing in the white space", "```json\n\n\n```x\xff\n```", {"0-13 json []"}},
      {"two blocks", "```json\n1\n``````json\n2\n```", {"0-13 json [1]", "13-26 json [2]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fences_of(c.text, kJson), c.want) << c.name;
}

// The fence rules are those of the pattern "```NAME\s*\n([\s\S]*?)\n```"
// (Unicode \s, leftmost first, as RE2 runs it): random texts made of the
// pieces that matter find the same blocks both ways.
TEST(Fences, AgreeWithThePattern) {
  constexpr std::string_view kNames[] = {"rust", "python"};
  // RE2's own \s covers only some ASCII white space, so the Unicode set is spelled out. The lazy
  // body group stops at the first closing fence.
  const RE2 pattern(
      "```(rust|python)[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
      "\\x{202F}\\x{205F}\\x{3000}]*\\n([\\s\\S]*?)\\n```");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  // A single backtick can build runs longer or shorter than a fence, and "\xff" is not valid
  // UTF-8, which a body may not contain.
  const std::string pieces[] = {"```", "rust", "python", "\n", " ", "\t", "\u00a0", "\u3000", "x", "`", "\xff", "\r"};
  // The fixed seed repeats the same texts on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(35);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(0, 14);
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    for (std::size_t n = count(rng); n > 0; --n) text += pieces[piece(rng)];
    std::vector<std::string> want;
    re2::StringPiece g[3];
    std::size_t pos = 0;
    // Matching from pos within the full text, not on a substring, keeps the offsets absolute. A
    // match is at least a fence long, so pos moves forward and the loop ends.
    while (pos <= text.size() && pattern.Match(text, pos, text.size(), RE2::UNANCHORED, g, 3)) {
      const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
      want.push_back(std::to_string(start) + "-" + std::to_string(start + g[0].size()) + " " + std::string(g[1]) +
                     " [" + std::string(g[2]) + "]");
      pos = start + g[0].size();
    }
    // ASSERT stops at the first text on which the two disagree, rather than reporting up to 30000
    // of them.
    ASSERT_EQ(fences_of(text, kNames), want) << testing::PrintToString(text);
  }
}

}  // namespace
