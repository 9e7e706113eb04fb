// The pretty re-layout of compact text, and maps of text to values inside
// typed records.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"

namespace {

struct Inner {
  // The order here differs from alphabetical on purpose: b comes first in the expected output
  // below, which a writer that sorted field names would not produce.
  std::string b;
  std::string a;
};
struct Outer {
  std::map<std::string, Inner> items;
  std::map<std::string, std::string> tags;
};

}  // namespace

template <>
struct zentu::json::RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  // This tuple fixes the order in which the fields are written, so swapping its entries would
  // break the exact text compared in RecordMap.
  static constexpr auto fields = std::tuple{zentu::json::field("b", &Inner::b), zentu::json::field("a", &Inner::a)};
};
template <>
struct zentu::json::RecordSpec<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::tuple{zentu::json::field("items", &Outer::items), zentu::json::field("tags", &Outer::tags)};
};

namespace zentu::json {
namespace {

TEST(PrettyFromCompact, MatchesThePrettyWriterOnEveryShape) {
  const char* texts[] = {
      R"({"b":[1,{}],"a":"x","c":[]})",
      R"([])",
      R"({})",
      R"("plain")",
      R"({"s":"brace { and ] , : inside","q":"quote \" and backslash \\","e":"\\"})",
      R"({"deep":{"a":[[],[{}],[1,[2,{"k":null}]]],"b":{"c":{"d":true}}},"n":-1.5e300})",
      R"({"u":"ü → 😀","ctl":"\u001b\n"})",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.has_value()) << t;
    // Both sides start from the same parsed value, so the two layouts must agree byte for byte,
    // including empty containers and brackets or escaped quotes inside strings.
    EXPECT_EQ(pretty_from_compact(to_compact(*v)), to_pretty(*v)) << t;
  }
}

TEST(PrettyFromCompact, KeepsTheWrittenMemberOrder) {
  EXPECT_EQ(pretty_from_compact(R"({"z":1,"a":{"y":[],"b":{}}})"),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [],\n    \"b\": {}\n  }\n}");
}

TEST(RecordMap, ReadsObjectsLaterKeyWinsWholeAndWritesInKeyOrder) {
  // k2 comes before k1 and appears twice, so one input covers both the replacement and the sorting
  // of keys.
  auto r = read_text<Outer>(R"({"items":{"k2":{"a":"1","b":"2"},"k1":{"a":"x"},"k2":{"b":"only"}},"tags":{}})");
  ASSERT_TRUE(r) << r.error().to_string();
  // Checked before the lookups below, because operator[] on a map inserts an empty entry for a
  // missing key.
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items["k2"].b, "only");
  EXPECT_EQ(r->items["k2"].a, "");  // replaced, not merged with the first k2
  std::string out;
  write_record(*r, out);
  // The map puts k1 before k2, while the field list puts b before a. Fields that were not in the
  // input are still written, as empty strings.
  EXPECT_EQ(out, R"({"items":{"k1":{"b":"","a":"x"},"k2":{"b":"only","a":""}},"tags":{}})");

  auto v = parse(R"({"items":{"k":{"a":"1"}},"tags":{"t":"v"}})");
  ASSERT_TRUE(v);
  auto from_value = read_value<Outer>(*v);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->items["k"].a, "1");
  EXPECT_EQ(from_value->tags["t"], "v");
}

TEST(RecordMap, WrongShapesAreRefused) {
  // Columns count from 1. In the third text the second "a" spans columns 24 to 26, and the error
  // points at its closing quote. A repeated record field is an error, unlike a repeated map key.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"items":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"tags":{"t":1}})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"items":{"k":{"a":"1","a":"2"}}})", "duplicate field `a` at line 1 column 26"},
      {R"({"tags":{"t":"v",}})", "trailing comma at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  EXPECT_FALSE(read_value<Outer>(*parse(R"({"tags":{"t":null}})")));
}

}  // namespace
}  // namespace zentu::json
