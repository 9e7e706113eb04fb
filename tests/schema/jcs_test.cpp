/*
 * Checks the canonical JSON text and the hashes built on it. Each input is parsed, written in
 * canonical form and compared byte for byte; the hash tests then show that inputs with the same
 * canonical text share a digest. The last test follows a writer error through all three functions.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/json.hpp"
#include "schema/jcs.hpp"

namespace {

using zentu::json::Value;
namespace jcs = zentu_schema::jcs;

Value parse(std::string_view text) {
  auto v = zentu::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Numbers are written as doubles, so 1.0, 1 and 1e0 all become 1. 9007199254740993 is 2^53 + 1,
// which no double holds, and rounds to the even neighbour ending in 992. Exponents start at 1e21
// and below 0.000001.
TEST(Jcs, CanonicalTextOfEachValueKind) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"a":[true,null],"b":1})", R"({"a":[true,null],"b":1})"},
      {"1.0", "1"},
      {"1", "1"},
      {"1e0", "1"},
      {"100000000000000000000", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-0.0", "0"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {R"("\u001f")", R"("\u001f")"},
      {R"("a/b")", R"("a/b")"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("\u007f\b\t\n\f\r\"\\")", "\"\x7f\\b\\t\\n\\f\\r\\\"\\\\\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {" [ 1 , { \"z\" : false , \"y\" : \"\" } ] ", R"([1,{"y":"","z":false}])"},
      // Members by UTF-16 code units: U+00E9 after "z"; U+1F600 (D83D DE00)
      // before U+FB01, though its UTF-8 bytes sort after.
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"\xEF\xAC\x81\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\x81\":1}"},
  };
  for (const auto& c : cases) {
    auto text = jcs::canonicalize(parse(c.input));
    ASSERT_TRUE(text) << c.input;
    EXPECT_EQ(*text, c.canonical) << c.input;
  }
}

TEST(Jcs, DigestsAreTheSha256OfTheCanonicalTextWhateverTheMemberOrder) {
  struct Case {
    const char* input;
    const char* hex;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})", "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d"},
      {R"({"a":[true,null],"b":1.0})", "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d"},
      {"{ }", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.input);
    auto full = jcs::args_hash(v);
    auto short_hash = jcs::short_args_hash(v);
    // Both results are dereferenced below, so a failure of either ends the test.
    ASSERT_TRUE(full && short_hash) << c.input;
    EXPECT_EQ(*full, std::string("sha256:") + c.hex) << c.input;
    EXPECT_EQ(full->size(), 71u);
    // The short hash is the first 16 hexadecimal digits, taken after the 7 characters of
    // "sha256:".
    EXPECT_EQ(*short_hash, full->substr(7, 16));
  }
}

TEST(Jcs, ANonFiniteNumberIsTheWritersErrorPassedThrough) {
  // Built in code because JSON text has no way to write infinity. It sits inside an array, so the
  // error must travel up from a nested value.
  const Value v = Value::array({1, std::numeric_limits<double>::infinity()});
  auto text = jcs::canonicalize(v);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "NaN and +/-Infinity are not permitted in JSON");
  auto digest = jcs::args_hash(v);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), text.error());
  EXPECT_EQ(jcs::short_args_hash(v).error(), text.error());
}

}  // namespace
