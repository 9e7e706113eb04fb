/*
 * Pins down the JSON form of a cache Entry and the base64 coding of its raw bytes. Writing is
 * strict about member order and UTF-8, while reading takes members in any order and skips unknown
 * ones. The error texts are part of what is checked, so a change of wording in the reader fails
 * here. Round trips tie `to_json` and `from_json` together.
 */
#include "cache/entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentu::cache::entry {
namespace {

TEST(EntryJson, WritesMembersInOrderWithBase64AndEscapes) {
  // The length is given because the bytes include a NUL, at which a plain C string would end.
  Entry e{"cache:t:s:m:ab\"c\\", std::string("data: hi\n\n\x00\xff", 12), "gpt\x01-\t", -5};
  auto j = to_json(e);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"Key":"cache:t:s:m:ab\"c\\","RawSSE":"ZGF0YTogaGkKCgD/","Model":"gpt\u0001-\t","CreatedAt":-5})");
  auto back = from_json(*j);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

TEST(EntryJson, RoundTripsEdgeValues) {
  // The byte lengths cover each kind of base64 ending, and the times include both ends of i64.
  const Entry cases[] = {
      {"k", "", "m", 0},                                           // empty RawSSE: ""
      {"k", "a", "m", 1},                                          // one padding pair
      {"k", "ab", "m", INT64_MAX},                                 // one '='
      {"ключ 🔑", std::string(1000, '\x80'), "модель", INT64_MIN},  // non-ASCII text, binary bytes
  };
  for (const auto& e : cases) {
    auto j = to_json(e);
    ASSERT_TRUE(j);
    auto back = from_json(*j);
    ASSERT_TRUE(back) << *j << ": " << back.error().to_string();
    EXPECT_EQ(*back, e);
  }
  // An empty RawSSE has to be written out, since `from_json` refuses an entry without that member.
  EXPECT_NE(to_json(cases[0])->find(R"("RawSSE":"")"), std::string::npos);
}

// 0xff occurs nowhere in UTF-8, and 0xc0 0xaf is an overlong form of '/'. Only key and model are
// tested, as raw_sse may hold arbitrary bytes and travels as base64.
TEST(EntryJson, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(to_json(Entry{"bad\xff", "", "m", 0}));
  EXPECT_FALSE(to_json(Entry{"k", "", "\xc0\xaf", 0}));
}

TEST(EntryJson, ReadsLooseForms) {
  // Any order, white space, unknown members of every kind, escaped '/' in base64.
  auto e = from_json(
      " {\"Model\" : \"m\", \"x\": {\"a\": [1, -2.5e3, true, null, \"s\\n\"]},\n"
      " \"RawSSE\": \"YS\\/b\", \"Key\": \"k\\u00e9\\ud83d\\ude00\", \"CreatedAt\": 42 } ");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->key, "k\u00e9\U0001F600");
  // Once the escape is undone, the base64 text is "YS/b", which decodes to the bytes 61 2f db.
  EXPECT_EQ(e->raw_sse, "a/\xdb");
  EXPECT_EQ(e->model, "m");
  EXPECT_EQ(e->created_at, 42);

  auto no_created = from_json(R"({"Key":"k","RawSSE":"","Model":"m"})");
  ASSERT_TRUE(no_created);
  // CreatedAt is the one member that may be left out; it then reads as 0.
  EXPECT_EQ(no_created->created_at, 0);
}

TEST(EntryJson, RejectsWithReaderMessages) {
  // Messages are matched as substrings, so most cases leave out the position. The first one gives
  // it: column 23 is the closing brace, where the missing member is noticed.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"Key":"k","RawSSE":""})", "missing field `Model` at line 1 column 23"},
      {R"({"RawSSE":"","Model":"m"})", "missing field `Key`"},
      {R"({"Key":"k","Model":"m"})", "missing field `RawSSE`"},
      {R"({"Key":"k","Key":"k","RawSSE":"","Model":"m"})", "duplicate field `Key`"},
      {R"({"Key":"k","RawSSE":"","RawSSE":"","Model":"m"})", "duplicate field `RawSSE`"},
      {R"({"Key":"k","RawSSE":"","Model":"m","CreatedAt":1,"CreatedAt":2})", "duplicate field `CreatedAt`"},
      {R"({"Key":5,"RawSSE":"","Model":"m"})", "invalid type: integer `5`, expected a string"},
      {R"({"Key":"k","RawSSE":null,"Model":"m"})", "invalid type: null, expected a string"},
      {R"({"Key":"k","RawSSE":"","Model":"m","CreatedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"Key":"k","RawSSE":"","Model":"m","CreatedAt":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"Key":"k","RawSSE":"","Model":"m","CreatedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1,2])", "invalid type: sequence, expected struct Entry"},
      {R"("text")", "invalid type: string \"text\", expected struct Entry"},
      {R"({"Key":"k","RawSSE":"YQ=","Model":"m"})", "Invalid padding"},
      {R"({"Key":"k","RawSSE":"YR==","Model":"m"})", "Invalid last symbol 82, offset 1."},
      {R"({"Key":"k","RawSSE":"Y!==","Model":"m"})", "Invalid symbol 33, offset 1."},
      {R"({"Key":"k","RawSSE":"YQ","Model":"m"})", "Invalid padding"},
      {R"({"Key":"k","RawSSE":"","Model":"m"} x)", "trailing characters"},
      {R"({"Key":"k","RawSSE":"","Model":"m",})", "trailing comma"},
      {R"({"Key":"k")", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
      {"{", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto e = from_json(c.text);
    // Has to stop the test on success, because the next line reads the error.
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().to_string().find(c.message), std::string::npos) << c.text << " gave: " << e.error().to_string();
  }
}

TEST(EntryJson, NestingLimitOnSkippedMembers) {
  // For 127 levels it puts 126 arrays inside the entry object.
  auto nested = [](int levels) {  // the entry object counts as the first level
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"Key":"k","RawSSE":"","Model":"m","x":)" + inner + "}";
  };
  EXPECT_TRUE(from_json(nested(127)));
  // The member `x` is unknown and skipped, yet its depth still counts, so a skipped value cannot
  // nest without bound.
  auto deep = from_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// Bits left over in the last symbol must be zero: 'g' is 32, whose low four bits are clear, so
// "Zg==" is fine, while 'h' is 33 and "Zh==" is refused. Errors name the symbol by its byte code
// and its offset from 0. The '-' and '_' of the URL-safe alphabet are not accepted, and missing
// padding is an error.
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out_or_error;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zg", false, "Invalid padding"},
      {"Z", false, "Invalid input length."},
      {"Zh==", false, "Invalid last symbol 104, offset 1."},
      {"Zm9=", false, "Invalid last symbol 57, offset 2."},
      {"Zm 9", false, "Invalid symbol 32, offset 2."},
      {"Z===", false, "Invalid symbol 61, offset 1."},
      {"Zg=a", false, "Invalid symbol 61, offset 2."},
      {"Zm9v-_==", false, "Invalid symbol 45, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.out_or_error) << c.in;
    else EXPECT_EQ(r.error(), c.out_or_error) << c.in;
  }
}

}  // namespace
}  // namespace zentu::cache::entry
