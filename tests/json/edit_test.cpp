// Edits of JSON text: the bytes an edit does not change stay as they were,
// numbers of any size included; what is put in is laid out like its
// neighbours.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/edit.hpp"

namespace zentu::json {
namespace {

// Numbers no double holds as written, and layout no writer here produces.
constexpr const char* kKept =
    "{\n"
    "    \"big\": 123456789012345678901234567890,\n"
    "    \"low\": -9223372036854775809,\n"
    "    \"tiny\": 1e-400,\t\"exp\": 1E+2,\n"
    "    \"servers\": {\n"
    "        \"a\": {\"command\": \"x\", \"n\": 1.50},\n"
    "        \"b\": []\n"
    "    },\n"
    "    \"z\": [ 1.0 ]\n"
    "}\n";

// `edit` hands back the success flag of the edit it makes, and `after` is the whole expected text,
// so a stray change anywhere in the document shows up.
struct Case {
  const char* label;
  std::string before;
  std::function<bool(TextDocument&)> edit;
  std::string after;
};

TEST(TextDocument, EditsChangeOnlyTheirOwnBytes) {
  const std::string kept = kKept;
  // Builds an expected text by replacing the first occurrence of `from` in the kept document.
  // `from` must occur there: otherwise find gives npos and replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = kept;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A path step is a key or an array index, so keys are spelled as std::string. An empty path
  // means the root.
  const Path servers = {std::string("servers")};
  const Path a = {std::string("servers"), std::string("a")};
  // Additions follow the layout around them, while removals take one separator along: the comma
  // after a first or inner member, or the comma before a last one. Removing a key that is not
  // there counts as success and leaves the text alone.
  const Case cases[] = {
      {"replace a member of a one-line object", kept, [&](TextDocument& d) { return d.set_member(a, "command", "y"); },
       with(R"("command": "x")", R"("command": "y")")},
      {"add a member to a one-line object", kept,
       [&](TextDocument& d) {
         // The members of `a` share one line, so the new one joins that line with its value in
         // compact form. Its neighbour stays 1.50 and is not rewritten as 1.5.
         return d.set_member(a, "args", Value::array({"p", 2}));
       },
       with(R"("n": 1.50})", R"("n": 1.50, "args": ["p",2]})")},
      {"add a member in the indentation of its neighbours", kept,
       [&](TextDocument& d) {
         // The members of `servers` start at column offset 8 in a document that indents by 4, so
         // `c` is put at 8, its member at 12 and the array element at 16.
         return d.set_member(servers, "c", Value{{"k", Value::array({1})}});
       },
       with("\"b\": []\n",
            "\"b\": [],\n        \"c\": {\n            \"k\": [\n                1\n            ]\n"
            "        }\n")},
      {"replace a member's value over several lines", kept,
       [&](TextDocument& d) { return d.set_member({}, "z", Value::array({"q"})); },
       with("[ 1.0 ]", "[\n        \"q\"\n    ]")},
      {"a member of an empty object in a document of lines", "{\n  \"o\": {}\n}",
       [](TextDocument& d) { return d.set_member({std::string("o")}, "k", true); },
       "{\n  \"o\": {\n    \"k\": true\n  }\n}"},
      {"a member of an empty object on one line", R"({"o":{}})",
       [](TextDocument& d) { return d.set_member({std::string("o")}, "k", true); }, R"({"o":{"k":true}})"},
      {"append to an empty list", kept,
       [&](TextDocument& d) {
         // An empty list has no neighbours to copy. The element goes one step deeper than the line
         // holding `b`, 12 against 8, and the bracket closes at 8.
         return d.append_element({std::string("servers"), std::string("b")}, "e");
       },
       with("\"b\": []", "\"b\": [\n            \"e\"\n        ]")},
      {"append to a list", "[1,\n 2]", [](TextDocument& d) { return d.append_element({}, 3); }, "[1,\n 2,\n 3]"},
      {"remove the first member", kept, [&](TextDocument& d) { return d.remove_member({}, "big"); },
       with("\"big\": 123456789012345678901234567890,\n    ", "")},
      {"remove a member inside a line", kept, [&](TextDocument& d) { return d.remove_member({}, "tiny"); },
       with("\"tiny\": 1e-400,\t", "")},
      {"remove the last member", kept, [&](TextDocument& d) { return d.remove_member({}, "z"); },
       with(",\n    \"z\": [ 1.0 ]", "")},
      {"remove the only member", "{ \"a\": 1 }", [](TextDocument& d) { return d.remove_member({}, "a"); }, "{}"},
      {"removing a missing member", kept, [&](TextDocument& d) { return d.remove_member(a, "url"); }, kept},
      {"remove an element", "[1, 2, 3]", [](TextDocument& d) { return d.remove_element({}, 1); }, "[1, 3]"},
      {"remove the last element", "[1, 2, 3]", [](TextDocument& d) { return d.remove_element({}, 2); }, "[1, 2]"},
      {"remove the only element", "[\n  1\n]", [](TextDocument& d) { return d.remove_element({}, 0); }, "[]"},
      {"lines broken as the document breaks them", "{\r\n  \"a\": 1\r\n}\r\n",
       [](TextDocument& d) { return d.set_member({}, "b", Value::array({1})); },
       "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1\r\n  ]\r\n}\r\n"},
      {"a key with escapes is found by its text", R"({"\u0061\"b": 1})",
       [](TextDocument& d) { return d.set_member({}, "a\"b", 2); }, R"({"\u0061\"b": 2})"},
  };
  for (const auto& c : cases) {
    auto doc = TextDocument::read(c.before);
    ASSERT_TRUE(doc) << c.label << ": " << doc.error().to_string();
    EXPECT_TRUE(c.edit(*doc)) << c.label;
    EXPECT_EQ(doc->text(), c.after) << c.label;
    // The parsed value must follow the text through the edit. Comparing with a fresh parse of the
    // expected text catches a document that updates only one of the two.
    EXPECT_EQ(doc->value(), *parse(c.after)) << c.label;
  }
}

// All the refused edits run on one document, so the single text check at the end covers each of
// them.
TEST(TextDocument, EditsThatMissTheirContainerChangeNothing) {
  auto doc = TextDocument::read(kKept);
  ASSERT_TRUE(doc);
  const Path servers = {std::string("servers")};
  // Missing containers are not created along the way.
  EXPECT_FALSE(doc->set_member({std::string("missing")}, "k", 1));
  EXPECT_FALSE(doc->set_member({std::string("z")}, "k", 1));  // a list
  EXPECT_FALSE(doc->append_element(servers, 1));              // an object
  // The list `z` has one element, so index 1 is just past its end.
  EXPECT_FALSE(doc->remove_element({std::string("z")}, 1));   // no such element
  // The path leads to the number inside `z`, which cannot have members. This differs from a
  // missing key in an existing object, where remove_member succeeds.
  EXPECT_FALSE(doc->remove_member({std::string("z"), std::size_t{0}}, "k"));
  EXPECT_EQ(doc->text(), kKept);
}

// Reading refuses the document before any edit, since an edit addressed by key could not tell the
// two `a` members apart.
TEST(TextDocument, ARepeatedKeyIsRefusedByName) {
  auto doc = TextDocument::read("{\"mcpServers\": {\"a\": {}, \"b\": {},\n \"a\": {\"command\": \"x\"}}}");
  ASSERT_FALSE(doc);
  // The position is the opening quote of the second `a`, which follows one space on the second
  // line.
  EXPECT_EQ(doc.error().to_string(), "duplicate key `a` at line 2 column 2");
}

}  // namespace
}  // namespace zentu::json
