/*
 * Checks how YAML text becomes a tree of Node values, and how it is refused. parse_stream returns
 * the documents of a text, while parse_document insists on exactly one and takes optional Limits.
 * The tests go through scalars, collections and positions first, then document counts and error
 * texts, and end with aliases and the limits on nodes, text and depth. Nearly all go through
 * doc(), which expects success, or error_of(), which returns the message, so positions inside
 * error texts are part of what is compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yaml/yaml.hpp"

namespace zentu::yaml {
namespace {

// On a parse error it records a failure with the message and returns a default Node. The calling
// test then goes on, so it needs its own ASSERT before it indexes into entries or items.
Node doc(std::string_view text) {
  auto r = parse_document(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Node{};
}

// A text that parses gives "<no error>", which matches no expected message, so an unexpected
// success fails the comparison visibly.
std::string error_of(std::string_view text, const Limits& limits = {}) {
  auto r = parse_document(text, limits);
  return r ? "<no error>" : r.error().to_string();
}

TEST(YamlReader, ScalarStylesAndTags) {
  struct Case {
    std::string text;
    ScalarStyle style;
    std::string value;
    std::string tag;
  };
  // Values are the text after unquoting, escapes and folding, never converted: `!!str 12` stays
  // the text "12" with the tag kept beside it. A literal block keeps its line breaks, a folded one
  // turns the inner break into a space, and "|-" drops the final newline. Tag shorthands are
  // expanded, either through the built-in "!!" or through a %TAG line.
  const std::vector<Case> cases = {
      {"plain text", ScalarStyle::Plain, "plain text", ""},
      {"'it''s'", ScalarStyle::SingleQuoted, "it's", ""},
      {R"("a\tb\u00e9\x41\"\/\\")", ScalarStyle::DoubleQuoted,
       "a\tb\xc3\xa9"
       "A\"/\\",
       ""},
      {"|\n  line 1\n  line 2\n", ScalarStyle::Literal, "line 1\nline 2\n", ""},
      {">\n  folded\n  text\n", ScalarStyle::Folded, "folded text\n", ""},
      {"|-\n  kept\n", ScalarStyle::Literal, "kept", ""},
      {"!!str 12", ScalarStyle::Plain, "12", "tag:yaml.org,2002:str"},
      {"!local x", ScalarStyle::Plain, "x", "!local"},
      {"! x", ScalarStyle::Plain, "x", "!"},
      {"!<tag:example.com,2000:t> x", ScalarStyle::Plain, "x", "tag:example.com,2000:t"},
      {"%TAG !e! tag:example.com,2000:\n---\n!e!t 'x'", ScalarStyle::SingleQuoted, "x", "tag:example.com,2000:t"},
      {"# only a comment before\n  spaced  \n", ScalarStyle::Plain, "spaced", ""},
      {"\xef\xbb\xbf{\"a\": 1}", ScalarStyle::Plain, "", ""},  // a byte order mark is skipped
  };
  for (const auto& c : cases) {
    Node n = doc(c.text);
    // This row holds a mapping and not a scalar, so its first key is checked instead of style and
    // value. Finding "a" there shows that the mark did not become part of the key.
    if (c.text.starts_with("\xef\xbb\xbf")) {
      ASSERT_TRUE(n.is_mapping());
      EXPECT_EQ(n.entries.at(0).key.text, "a");
      continue;
    }
    ASSERT_TRUE(n.is_scalar()) << c.text;
    EXPECT_EQ(n.style, c.style) << c.text;
    EXPECT_EQ(n.text, c.value) << c.text;
    EXPECT_EQ(n.tag, c.tag) << c.text;
  }
}

TEST(YamlReader, BlockAndFlowCollectionsKeepOrderPositionsAndRepeatedKeys) {
  const std::string block =
      "version: 1\n"
      "rules:\n"
      "  - id: a\n"
      "    tool: \"*\"\n"
      "  - {id: b, tool: x}\n"
      "version: 2\n";
  Node root = doc(block);
  ASSERT_TRUE(root.is_mapping());
  // Entries are a list in source order and not a map, so both "version" keys can be reached by
  // index, each with its own value and position.
  ASSERT_EQ(root.entries.size(), 3u);  // the repeated key is kept
  EXPECT_EQ(root.entries[0].key.text, "version");
  EXPECT_EQ(root.entries[1].key.text, "rules");
  EXPECT_EQ(root.entries[2].key.text, "version");
  EXPECT_EQ(root.entries[2].value.text, "2");
  EXPECT_EQ(root.entries[2].key.start.line, 6u);
  EXPECT_EQ(root.entries[2].key.start.column, 1u);
  EXPECT_EQ(root.start.line, 1u);

  const Node& rules = root.entries[1].value;
  ASSERT_TRUE(rules.is_sequence());
  ASSERT_EQ(rules.items.size(), 2u);
  EXPECT_EQ(rules.start.line, 3u);
  EXPECT_EQ(rules.start.column, 3u);
  const Node& first = rules.items[0];
  ASSERT_TRUE(first.is_mapping());
  EXPECT_EQ(first.entries[1].value.text, "*");
  EXPECT_EQ(first.entries[1].value.style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(first.entries[1].value.start.line, 4u);
  // Lines and columns count from 1. After four spaces and "tool: " the opening quote is the
  // eleventh character, so a quoted scalar starts at its quote.
  EXPECT_EQ(first.entries[1].value.start.column, 11u);
  const Node& second = rules.items[1];
  ASSERT_TRUE(second.is_mapping());
  EXPECT_EQ(second.start.line, 5u);
  EXPECT_EQ(second.start.column, 5u);
  EXPECT_EQ(second.entries[1].value.text, "x");
  EXPECT_EQ(second.entries[1].value.start.column, 19u);

  // Columns count characters.
  Node wide = doc("\xc3\xa9\xc3\xa9: [\xc3\xa9, x]");
  // Two accented letters, colon, space, bracket, accented letter, comma and space make eight
  // characters, so x is at column 9. Counted in bytes it would be 12.
  EXPECT_EQ(wide.entries[0].value.items[1].start.column, 9u);

  // A key may be any node in the tree; only the JSON conversion refuses.
  Node complex = doc("? [a, b]\n: c\n{x: 1}: d\n");
  ASSERT_EQ(complex.entries.size(), 2u);
  EXPECT_TRUE(complex.entries[0].key.is_sequence());
  EXPECT_TRUE(complex.entries[1].key.is_mapping());
}

TEST(YamlReader, DocumentsInAStream) {
  // A text holding just blanks or comments has no document, while a bare "---" opens one even if
  // nothing follows. "..." closes a document without opening another, so "a: 1\n...\n" is still
  // one.
  struct Case {
    std::string text;
    std::size_t documents;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"# nothing\n\n", 0},
      {"   \n", 0},
      {"---\n", 1},
      {"a: 1\n...\n", 1},
      {"a: 1\n---\nb: 2\n", 2},
      {"---\n---\n---\n", 3},
      {"--- 1\n--- 2\n...\n", 2},
  };
  for (const auto& c : cases) {
    auto all = parse_stream(c.text);
    ASSERT_TRUE(all.has_value()) << c.text << ": " << all.error().to_string();
    EXPECT_EQ(all->size(), c.documents) << c.text;
    // The same text through the stricter call: one document succeeds, none and several fail with
    // different messages. For the latter only `message` is compared here, as the position differs
    // from row to row.
    auto one = parse_document(c.text);
    if (c.documents == 1) {
      EXPECT_TRUE(one.has_value()) << c.text;
    } else if (c.documents == 0) {
      ASSERT_FALSE(one.has_value()) << c.text;
      EXPECT_EQ(one.error().to_string(), "EOF while parsing a value");
    } else {
      ASSERT_FALSE(one.has_value()) << c.text;
      EXPECT_EQ(one.error().message, "deserializing from YAML containing more than one document is not supported");
    }
  }
  // A default string_view has a null data pointer, unlike one made from a literal, so this covers
  // empty input without an address behind it.
  EXPECT_EQ(error_of(std::string_view{}), "EOF while parsing a value");
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported at line 2 column 1");
  // An empty document is a null scalar.
  Node empty = doc("---\n");
  EXPECT_TRUE(empty.is_scalar());
  EXPECT_EQ(empty.text, "");
  // Reading stops at the second document: what follows it is never parsed.
  EXPECT_EQ(error_of("a: 1\n---\n[unclosed\n"),
            "deserializing from YAML containing more than one document is not supported at line 2 column 1");
}

TEST(YamlReader, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The position is where the reader noticed the fault, which need not be where it began. The
  // unclosed quote opens at column 4 but is reported at column 6, past the last character, while
  // the unknown escape is reported at its backslash in column 5.
  const std::vector<Case> cases = {
      {"a: [1, 2", "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
      {"a: 1\n b: 2", "mapping values are not allowed in this context at line 2 column 3"},
      {"a:\n\tb: 1",
       "found character that cannot start any token while scanning for the next token at line 2 column "
       "1"},
      {"a: 'x", "found unexpected end of stream while scanning a quoted scalar at line 1 column 6"},
      {"a: \"\\q\"", "found unknown escape character while parsing a quoted scalar at line 1 column 5"},
      {"a: b\n\xff", "invalid leading UTF-8 octet at line 2 column 1"},
      {"key: value\x01", "control characters are not allowed at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(YamlReader, AliasesAreExpandedCopies) {
  Node root =
      doc("base: &b {x: 1, y: [2, 3]}\n"
          "use: *b\n"
          "name: &n hello\n"
          "again: *n\n"
          "list: [*n, *b]\n");
  ASSERT_EQ(root.entries.size(), 5u);
  const Node& base = root.entries[0].value;
  // The defining node is marked as anchored and each place that refers to it as an alias, so a
  // caller can tell the original from its copies.
  EXPECT_TRUE(base.anchored);
  EXPECT_FALSE(base.alias);
  const Node& use = root.entries[1].value;
  EXPECT_TRUE(use.alias);
  EXPECT_TRUE(use.is_mapping());
  ASSERT_EQ(use.entries.size(), 2u);
  EXPECT_EQ(use.entries[1].value.items[1].text, "3");
  EXPECT_EQ(use.start.line, 2u);  // where the alias stands
  EXPECT_EQ(use.start.column, 6u);
  EXPECT_EQ(use.entries[0].key.start.line, 1u);  // inside: the original's positions
  // Only the top node of a copy carries the alias mark; the nodes below it look like ordinary
  // ones.
  EXPECT_FALSE(use.entries[0].value.alias);
  const Node& again = root.entries[3].value;
  EXPECT_TRUE(again.alias);
  EXPECT_EQ(again.text, "hello");
  const Node& list = root.entries[4].value;
  EXPECT_EQ(list.items[0].text, "hello");
  EXPECT_EQ(list.items[1].entries.size(), 2u);

  // A later anchor of the same name replaces the earlier one; a merge key is
  // an ordinary key.
  Node later = doc("- &a 1\n- &a 2\n- *a\n- {<<: *a}\n");
  // The alias is resolved when it is reached, so it sees the second definition of the name.
  EXPECT_EQ(later.items[2].text, "2");
  EXPECT_EQ(later.items[3].entries[0].key.text, "<<");

  struct Case {
    std::string text;
    std::string error;
  };
  // An alias needs an anchor that came earlier and is already complete. In the self-referring rows
  // the anchor's own node is still open, and copying it into itself would never end.
  const std::vector<Case> bad = {
      {"a: *nope", "unknown anchor `nope` at line 1 column 4"},
      {"a: &x [1, *x]", "alias `*x` refers to the node that contains it at line 1 column 11"},
      {"a: &x {k: {j: *x}}", "alias `*x` refers to the node that contains it at line 1 column 15"},
      {"- *a\n- &a 1", "unknown anchor `a` at line 1 column 3"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // Anchors stay inside their document.
  auto two = parse_stream("a: &x 1\n---\nb: *x\n");
  // One bad document fails the whole stream; the first document is not returned on its own.
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(), "unknown anchor `x` at line 3 column 4");
}

TEST(YamlReader, AliasBombsFailBeforeTheyGrow) {
  // Nine levels of nine aliases: 9^9 (387 million) strings once expanded.
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The letter before c, so each line refers nine times to the line above it.
    const char p = static_cast<char>(c - 1);
    // Starts with a std::string, because adding a char to a literal would move the pointer instead
    // of joining text.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + p;
    bomb += "]\n";
  }
  // 37 is the length of the message up to the position, which is left out. The values of a to e
  // take 10, 91, 820, 7381 and 66430 nodes; f alone would need 597871, so the limit is hit while f
  // is being built and the later lines are never expanded.
  EXPECT_EQ(error_of(bomb).substr(0, 37), "too many nodes (more than 250000) at ");

  // Few nodes, but each alias copies a long text.
  const std::string big(1 << 20, 'x');
  // The original counts as well: with 63 copies that makes 64 texts of 1 MiB, exactly 67108864
  // bytes. The first alias is at column 5 and each further one 4 columns on, so the 63rd is at 5 +
  // 62 * 4 = 253.
  std::string wide = "a: &a " + big + "\nb: [";
  for (int k = 0; k < 70; ++k) wide += std::string(k ? ", " : "") + "*a";
  wide += "]\n";
  // 64 MiB is reached with the 63rd alias, the two keys tipping it over.
  EXPECT_EQ(error_of(wide), "too much scalar text (more than 67108864 bytes) at line 2 column 253");

  // The limits are exact and can be set per call.
  const std::string ten = "[a, [b, c], {d: e, f: [g]}]";  // 11 nodes, 7 bytes of text, the last at g
  // Containers, keys and values all count as nodes: four containers and the seven letters a to g
  // make 11. A limit equal to the count passes, and one less fails at g in column 24.
  EXPECT_TRUE(parse_document(ten, {.max_nodes = 11}).has_value());
  EXPECT_EQ(error_of(ten, {.max_nodes = 10}), "too many nodes (more than 10) at line 1 column 24");
  EXPECT_TRUE(parse_document(ten, {.max_scalar_bytes = 7}).has_value());
  EXPECT_EQ(error_of(ten, {.max_scalar_bytes = 6}), "too much scalar text (more than 6 bytes) at line 1 column 24");
  // Alias copies count like the original.
  EXPECT_TRUE(parse_document("[&a [x, y], *a]", {.max_nodes = 7}).has_value());
  // The outer list is one node, the inner list with x and y three, and its copy three more, 7 in
  // all. With 6 allowed, the error points at the alias and not at the nodes it copies.
  EXPECT_EQ(error_of("[&a [x, y], *a]", {.max_nodes = 6}), "too many nodes (more than 6) at line 1 column 13");
}

TEST(YamlReader, DeepNestingFailsAtTheLimit) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The inputs go far beyond the limit, so the reader has to stop at level 129 and must not
  // recurse through the rest. The columns follow from the characters per level: a bracket takes
  // one, giving 129, and "- " takes two, giving 1 + 128 * 2 = 257.
  const std::vector<Case> cases = {
      {std::string(100'000, '['), "recursion limit exceeded at line 1 column 129"},
      {std::string(100'000, '{'), "recursion limit exceeded at line 1 column 129"},
      {[] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "- ";
         return s + "x";
       }(),
       "recursion limit exceeded at line 1 column 257"},
      {[] {
         // Each round opens two levels in five characters. Level 129 is the brace of round 65, at
         // column 1 + 64 * 5 = 321.
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "{a: [";
         return s;
       }(),
       "recursion limit exceeded at line 1 column 321"},
  };
  // Prints just the first 20 characters on failure, as the texts are up to 250,000 long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text.substr(0, 20);

  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_document(ok).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 129");
  // The same text passes with a higher limit, so 128 is a default and not a fixed bound.
  EXPECT_TRUE(parse_document(deep, {.max_depth = 129}).has_value());

  // An alias copy adds its own depth where it stands: three levels under
  // the three that hold it.
  const std::string aliased = "a: &a [[[x]]]\nb: [[*a]]\n";
  EXPECT_TRUE(parse_document(aliased, {.max_depth = 6}).has_value());
  EXPECT_EQ(error_of(aliased, {.max_depth = 5}), "recursion limit exceeded at line 2 column 6");
}

}  // namespace
}  // namespace zentu::yaml
