/*
 * Checks the canonical JSON writer against exact expected bytes, since two equal documents must
 * come out as one byte string. Text goes through the parser and then the canonical writer, while
 * doubles given as bit patterns reach the number writer directly, so no decimal parsing can blur
 * which value is tested. The tables fix the two places where canonical output is easiest to get
 * wrong, number layout and member order. A last test compares the number writer with a Node
 * process over a repeatable set of values, and is skipped where Node is not installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/process.hpp"

namespace zentu::json {
namespace {

// Parse and write failures are recorded with EXPECT and turned into an empty string, so a loop
// over cases goes on to the next one. No canonical JSON text is empty, so the caller's comparison
// fails as well.
std::string canonical_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return "";
  auto c = to_canonical(*v);
  // The streamed message is evaluated only when the expectation fails, so `c.error()` is not
  // called on a result that holds a value.
  EXPECT_TRUE(c.has_value()) << text << ": " << c.error();
  return c ? *c : "";
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// For finite values only: the writer returns false for NaN and the infinities, which fails the
// expectation here.
std::string ecmascript(double d) {
  std::string out;
  EXPECT_TRUE(write_ecmascript_number(d, out)) << d;
  return out;
}

TEST(JsonCanonical, RfcExamples) {
  // The example of the scheme's own text: numbers, escapes and literals.
  const std::string text =
      "{\n"
      "  \"numbers\": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],\n"
      "  \"string\": \"\\u20ac$\\u000F\\u000aA'\\u0042\\u0022\\u005c\\\\\\\"\\/\",\n"
      "  \"literals\": [null, true, false]\n"
      "}";
  EXPECT_EQ(canonical_of(text),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");

  // Its sorting example: UTF-16 code units, so the emoji (D83D DE00) comes
  // before U+FB33 although its UTF-8 bytes are larger.
  const std::string sorting =
      R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One",)"
      R"("\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"})";
  // The first code units run 000D, 0031, 0080, 00F6, 20AC, D83D, FB33, which is the order expected
  // here. Sorting by UTF-8 bytes would swap the last two, as F0 is greater than EF.
  EXPECT_EQ(canonical_of(sorting),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\","
            "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\","
            "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(JsonCanonical, RfcNumberTable) {
  struct Case {
    std::uint64_t bits;
    const char* text;
  };
  // Neighbouring bit patterns sit on both sides of each layout boundary: plain digits are used
  // from 1e-6 up to just below 1e21, an exponent outside that range. Negative zero loses its sign.
  // 2^68 is 295147905179352825856, but 17 digits identify the double, so zeros fill the rest. The
  // last entry is exactly 1424953923781206.25, where .2 and .3 are equally near and the even digit
  // is taken.
  const std::vector<Case> cases = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ecmascript(from_bits(c.bits)), c.text) << std::hex << c.bits;
    // The same double wrapped in a Value must give the same text, so the document writer cannot
    // have a number format of its own.
    EXPECT_EQ(*to_canonical(Value(from_bits(c.bits))), c.text) << std::hex << c.bits;
  }
}

// Integers the parser keeps exactly are still rounded to a double on output, so their last digits
// may change.
TEST(JsonCanonical, EveryNumberKindIsWrittenAsItsDouble) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Above 2^53 only even integers are doubles. 9007199254740993 lies halfway between ...992 and
  // ...994 and goes to ...992, the one with the even significand; 9007199254740995 goes up to
  // ...996 for the same reason. 18446744073709551615 rounds to 2^64, whose shortest digits are
  // 18446744073709552, followed by zeros.
  const std::vector<Case> cases = {
      {"1.0", "1"},
      {"1", "1"},
      {"1e0", "1"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"100000000000000000000", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"123e-20", "1.23e-18"},
      {"-1.5e300", "-1.5e+300"},
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {"9007199254740995", "9007199254740996"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"[0,-1,4294967296,1.5]", "[0,-1,4294967296,1.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_of(c.text), c.canonical) << c.text;
}

TEST(JsonCanonical, MembersSortByUtf16CodeUnits) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"a":[true,null],"b":1})", R"({"a":[true,null],"b":1})"},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},
      {R"({"\ufb01":1,"\ud83d\ude00":2})", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x81\":1}"},
      // A prefix sorts first, also when the longer key goes on with a
      // character beyond U+FFFF.
      {R"({"a\ud83d\ude00":1,"a":2,"a\uffff":3})", "{\"a\":2,\"a\xf0\x9f\x98\x80\":1,\"a\xef\xbf\xbf\":3}"},
      // Order inside nested objects too; arrays keep their order.
      {R"({"x":[{"\uffff":1,"\ud800\udc00":2},3,2,1]})", "{\"x\":[{\"\xf0\x90\x80\x80\":2,\"\xef\xbf\xbf\":1},3,2,1]}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_of(c.text), c.canonical) << c.text;
}

TEST(JsonCanonical, StringEscapes) {
  std::string s = "\"\\\b\t\n\f\r";
  // Appended as a char because a string literal assigned to std::string ends at its first NUL.
  s += '\0';
  s += "\x1f\x7f/<\xc3\xa9\xe2\x80\xa8";
  EXPECT_EQ(*to_canonical(Value(s)), "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\x7f/<\xc3\xa9\xe2\x80\xa8\"");
  // Escapes in the input text have no effect on the output.
  EXPECT_EQ(canonical_of(R"("\u002f\u00E9\u0041\u001F")"),
            "\"/\xc3\xa9"
            "A\\u001f\"");
}

// A failed write must restore the caller's buffer, not just report the error.
TEST(JsonCanonical, NonFiniteNumbersFailAndLeaveTheOutputAlone) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Value v = Value::object();
    v["a"] = 1;
    // The bad number sits deep inside the second member, so the writer meets it only after `a` and
    // the start of `b`. A writer that appended as it went, without undoing it, would leave part of
    // the object after the prefix.
    v["b"] = Value::array({Value(1), Value::object({{"c", d}})});
    std::string out = "prefix";
    auto r = write_canonical(v, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "NaN and +/-Infinity are not permitted in JSON");
    EXPECT_EQ(out, "prefix");
    auto t = to_canonical(v);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), kCanonicalNonFinite);
    // The number writer by itself must not leave a sign or any digits behind either.
    std::string num;
    EXPECT_FALSE(write_ecmascript_number(d, num));
    EXPECT_EQ(num, "");
  }
}

TEST(JsonCanonical, OrderAndSpellingOfTheInputDoNotMatter) {
  const std::string a = R"({"b":{"y":[1.0,2e0,"\u0041"],"x":true},"a":null})";
  const std::string b = "{ \"a\" : null ,\n \"b\" : { \"x\" : true , \"y\" : [ 1 , 2 , \"A\" ] } }";
  EXPECT_EQ(canonical_of(a), canonical_of(b));
  EXPECT_EQ(canonical_of(a), R"({"a":null,"b":{"x":true,"y":[1,2,"A"]}})");
}

// Doubles of every magnitude against the form Node's own Number-to-String
// gives (JSON.stringify of a number).
TEST(JsonCanonical, NumbersMatchNodeJs) {
  const std::string node = "/usr/bin/node";
  // GTEST_SKIP returns from the test body, so nothing below runs without an executable at that
  // path.
  if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node is not installed at " << node;

  std::vector<double> values = {0.1,
                                0.2,
                                0.3,
                                1e21,
                                1e-6,
                                1e-7,
                                999999999999999900000.0,
                                123456789012345680000.0,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                4.35,
                                0.1 + 0.2,
                                -1e-300};
  // The fixed seed makes the generator give the same sequence on every run, so a failing value can
  // be reproduced.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 1500; ++i) {
    // Random bits spread the values over the whole exponent range, where a uniform decimal range
    // would favour large magnitudes. NaN and infinities are dropped because they have no JSON
    // number form to compare.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  // Numbers near the layout boundaries, with few and with many digits.
  for (int e = -9; e <= 24; ++e) {
    // Even rounds draw at most three digits and odd rounds up to seventeen. Scaled by 10^(e-3) and
    // 10^(e-17) respectively, both stay below about 10^e, so the sweep of e crosses the switches
    // to exponent form at 1e-6 and 1e21. Each draw is used at both scales, once negated.
    for (int i = 0; i < 12; ++i) {
      const double m =
          (i % 2 == 0) ? static_cast<double>(rng() % 1000) : static_cast<double>(rng() % 100000000000000000ULL);
      values.push_back(m * std::pow(10.0, e - 3));
      values.push_back(-m * std::pow(10.0, e - 17));
    }
  }

  // With -e, Node puts the extra arguments right after the executable in process.argv, hence
  // slice(1). It prints one line per argument, in order.
  std::vector<std::string> args = {"-e",
                                   "for (const h of process.argv.slice(1)) "
                                   "console.log(JSON.stringify(Buffer.from(h, 'hex').readDoubleBE(0)));"};
  for (double d : values) {
    char hex[20];
    // Sixteen zero-padded digits, most significant first, match readDoubleBE and fit the buffer
    // with their terminator. Hex also keeps a negative value from starting with a dash, which Node
    // could take for an option.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    args.emplace_back(hex);
  }
  test::ChildProcess child(node, args, {});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.err();

  std::istringstream lines(child.out());
  std::string want;
  std::size_t i = 0;
  // The bound is tested before getline, so output that ends early leaves i below the number of
  // values, and the check after the loop reports it.
  for (; i < values.size() && std::getline(lines, want); ++i) {
    EXPECT_EQ(ecmascript(values[i]), want) << std::hexfloat << values[i];
  }
  EXPECT_EQ(i, values.size());
}

}  // namespace
}  // namespace zentu::json
