/*
 * Fixes what the JSON parser accepts, how it words and places its errors, and the exact text the
 * writers produce. Malformed input is compared with the full message including line and column, so
 * a change of wording or of counting shows up here. Valid input is checked through the parsed
 * value, its number kind or its compact text, and several tests feed written text back to the
 * parser to show that nothing was lost. Parsing options are covered separately, including that
 * refusing repeated keys leaves the other rules as they are.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace zentu::json {
namespace {

// `error` is the complete to_string() text, position included.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsNameWhatAndWhere) {
  // Columns start at 1 and name the offending character, so `x` fails at column 1. At the end of
  // input the column is that of the last character read, which gives 0 for empty text and 3 for
  // three spaces. A number out of range is placed at its last digit, and a lone surrogate at the
  // last digit of its escape. A bad UTF-8 sequence is placed at its first byte.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // ASSERT rather than EXPECT, because the next line reads the error, which a successful parse
    // does not have.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// The limit is checked as a container opens: 127 levels parse, and the 128th bracket is the one
// reported.
TEST(JsonParse, NestingStopsAt128Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, mixed with arrays.
  std::string mixed;
  // Each round opens an object and an array, 128 levels in all. Nothing is closed, so the limit
  // has to be reported before the parser can run into the end of the text.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  auto m = parse(mixed);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
}

// The repeated `b` and the nested `k` both keep their last value, and output is sorted by key at
// each level, whatever the input order.
TEST(JsonParse, LaterDuplicateWinsAndKeysSort) {
  auto r = parse(R"({"b":1,"a":{"y":[1,{"k":1,"k":2}],"x":null},"b":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_compact(*r), R"({"a":{"x":null,"y":[1,{"k":2}]},"b":3})");
}

TEST(JsonParse, StrictModeRefusesRepeatedKeysAtAnyDepth) {
  const ParseOptions strict{.reject_duplicate_keys = true};
  // The reported position is the opening quote of the second key. In the second case the empty
  // object under `x` stands between the two `k` members, so the keys seen so far must survive a
  // nested object.
  const std::vector<ErrorCase> refused = {
      {R"({"a":1,"a":2})", "duplicate key `a` at line 1 column 8"},
      {R"({"a":1,"b":{"c":[{"k":1,"x":{},"k":null}]}})", "duplicate key `k` at line 1 column 32"},
      {"{\n  \"id\": 1,\n  \"id\" : 1\n}", "duplicate key `id` at line 3 column 3"},
      // Equal once unescaped.
      {R"({"a":1,"\u0061":2})", "duplicate key `a` at line 1 column 8"},
      {"{\"\\u00e9\":1,\"\xc3\xa9\":2}", "duplicate key `\xc3\xa9` at line 1 column 13"},
      // The value of the second occurrence is never read.
      {R"({"a":1,"a":[[[[)", "duplicate key `a` at line 1 column 8"},
  };
  for (const auto& c : refused) {
    auto r = parse(c.text, strict);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // Without the option the later value wins, as everywhere else.
  EXPECT_EQ(to_compact(*parse(R"({"a":1,"a":2})")), R"({"a":2})");

  // Keys are compared exactly and within one object only: case and trailing spaces matter, and
  // sibling or nested objects may reuse a name. The empty key and the key of one NUL character
  // differ, which a comparison of C strings would miss.
  const std::vector<std::string> accepted = {
      R"({"a":1,"A":2,"a ":3})",
      R"([{"a":1},{"a":2}])",
      R"({"a":{"a":{"a":1}}})",
      R"({"":1,"\u0000":2})",
  };
  for (const auto& text : accepted) {
    auto r = parse(text, strict);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    // Strict mode only decides whether to accept the text; the value must equal that of the
    // default mode.
    EXPECT_EQ(*r, *parse(text)) << text;
  }
}

TEST(JsonParse, StrictModeKeepsTheOtherRules) {
  const ParseOptions strict{.reject_duplicate_keys = true};
  const std::vector<ErrorCase> cases = {
      {"1e400", "number out of range at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"\xc2\xa0{}", "expected value at line 1 column 1"},  // no-break space is not JSON white space
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, strict);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // Space, tab, carriage return and line feed are all accepted around the value. The two integers
  // are the largest unsigned and the smallest signed 64-bit values, which must not turn into
  // floats in this mode.
  auto v = parse(" \t\r\n{\"n\":18446744073709551615,\"m\":-9223372036854775808,\"f\":1e2}\n\n", strict);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["n"].is_number_unsigned());
  EXPECT_TRUE((*v)["m"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Value::value_t kind;
    std::string written;
  };
  // An integer one past either 64-bit limit becomes a float instead of an error. -0 is a float
  // too, since an integer could not keep the sign. Underflow gives a signed zero, whereas 1e400 is
  // refused, and a zero with a huge exponent is still zero. Floats are written with `.0` or an
  // exponent so that they read back as floats.
  const std::vector<Case> cases = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"1e2", Value::value_t::number_float, "100.0"},
      {"100.0", Value::value_t::number_float, "100.0"},
      {"1E+2", Value::value_t::number_float, "100.0"},
      {"2.5e-3", Value::value_t::number_float, "0.0025"},
      {"1e-400", Value::value_t::number_float, "0.0"},
      {"-1e-400", Value::value_t::number_float, "-0.0"},
      {"0.000e999999999999", Value::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->type(), c.kind) << c.text;
    EXPECT_EQ(to_compact(*r), c.written) << c.text;
  }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto r = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

// A string with escapes is sized ahead from where its closing quote stands:
// escaped quotes and runs of backslashes before a quote, in short strings
// and long ones, still decode whole and end where the string ends.
TEST(JsonParse, StringsWithEscapesEndAtTheirClosingQuote) {
  // Long enough to put the escapes and the closing quote hundreds of bytes away from the start of
  // the string.
  const std::string line(300, 'x');
  // Whether a quote closes the string depends on the backslashes before it. Two form one escaped
  // backslash, so the quote after them closes; five leave one over, which escapes the quote, and
  // the string goes on to the next.
  const struct {
    std::string text, decoded;
  } cases[] = {
      {R"(["\\",1])", "\\"},
      {R"(["a\"b",1])", "a\"b"},
      {R"(["\\\\\"",1])", "\\\\\""},
      {R"(["\n)" + line + R"(\"q\"",1])", "\n" + line + "\"q\""},
      {R"([")" + line + R"(\\",1])", line + "\\"},
      {R"([")" + line + R"(\n)" + line + R"(\n)" + line + R"(",1])", line + "\n" + line + "\n" + line},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    // The 1 after each string shows that parsing resumed right behind the closing quote: an end
    // found too early or too late would break the array or change its size.
    ASSERT_TRUE(r->is_array() && r->size() == 2) << c.text;
    EXPECT_EQ((*r)[0].get<std::string>(), c.decoded) << c.text;
    EXPECT_EQ((*r)[1].get<int>(), 1) << c.text;
  }
}

TEST(JsonWrite, ShortestFloatForm) {
  struct Case {
    double d;
    std::string text;
  };
  // Plain digits are used from 1e-5 up to below 1e16, and an exponent without a plus sign
  // elsewhere. The canonical writer differs: it gives 0.000001 for 1e-6 and drops the `.0`. NaN
  // and infinity become null here instead of failing.
  const std::vector<Case> cases = {
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(c.d, out);
    EXPECT_EQ(out, c.text);
    // Non-finite values were written as null, which holds no number to read back. For the others
    // the comparison is exact, so the digits written must identify the double completely.
    if (std::isfinite(c.d)) {
      auto back = parse(out);
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(back->get<double>(), c.d) << out;
    }
  }
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  std::string s = "\"\\\b\f\n\r\t";
  s += '\0';
  s += "\x01\x1f\x7f/<>\xc3\xa9\xe2\x80\xa8";
  std::string out;
  write_string(s, out);
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f/<>\xc3\xa9\xe2\x80\xa8\"");
  auto back = parse(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get<std::string>(), s);
}

// The escaper skips plain bytes eight at a time: every byte that needs an
// escape is found wherever it falls in a word, and bytes from 0x80 up (UTF-8)
// and 0x7f pass as they are.
TEST(JsonWrite, EscapesAtEveryPositionOfALongRun) {
  // A plain byte loop that serves as the reference for the fast escaper. It takes bytes as
  // unsigned char so that those from 0x80 up reach the default branch as positive values.
  auto one_by_one = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\x01': out += "\\u0001"; break;
        case '\x1f': out += "\\u001f"; break;
        default: out += static_cast<char>(c);
      }
    }
    return out;
  };
  // Limited to bytes that one_by_one knows how to escape. Another control character added here
  // needs its own case there, or the reference would pass it through raw.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f"};
  // A lone \x80 and \xff are not valid UTF-8, yet they must be copied as they are: the escaper
  // does not validate.
  const std::string plain[] = {"a", "\x7f", "\xc3\xa9", "\x80", "\xff", " "};
  std::mt19937 rng(35);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Lengths run from 0 to 39, plus one when a two-byte character crosses the target, so strings
    // end both on and between eight-byte steps. About one piece in five is special, which leaves
    // runs of plain bytes to skip.
    const std::size_t len = rng() % 40;
    while (s.size() < len)
      s += rng() % 5 == 0 ? specials[rng() % std::size(specials)] : plain[rng() % std::size(plain)];
    // The prefix shows that the escaper appends to the buffer and leaves what it held.
    std::string out = "prefix";
    write_escaped(s, out);
    ASSERT_EQ(out, "prefix" + one_by_one(s)) << testing::PrintToString(s);
  }
}

TEST(JsonWrite, CompactRoundTripIsByteForByte) {
  const std::string text =
      R"({"a":[1,-2,3.25,true,false,null,"x"],"b":{},"c":[],"d":{"e":"\u001b\n"},"f":18446744073709551615})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v), text);
}

TEST(JsonWrite, PrettyUsesTwoSpaces) {
  auto v = parse(R"({"b":[1,{}],"a":"x","c":[]})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line as {} and [], and keys are sorted as in compact output.
  EXPECT_EQ(to_pretty(*v), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(to_pretty(Value(1.0)), "1.0");
}

TEST(JsonDescribe, FoundForms) {
  struct Case {
    Value v;
    std::string text;
  };
  // Signed and unsigned integers are described alike. Strings are quoted and escaped as in JSON,
  // which keeps a line break out of the message, and containers are named without their contents.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Value(std::uint64_t{5}), "integer `5`"},
      {Value(std::int64_t{-5}), "integer `-5`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(100.0), "floating point `100.0`"},
      {Value("a\"b\n"), "string \"a\\\"b\\n\""},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.text);
}

// Members of the writer appear as they are added, z before a, without sorting. The nested Value
// does sort its own keys, so y and x change places.
TEST(JsonObjectWriter, WritesMembersInCallOrder) {
  std::string out;
  ObjectWriter obj(out);
  obj.member("z", "t");
  obj.member("a", true);
  obj.member("n", std::uint64_t{7});
  obj.member("v", Value::parse(R"({"y":1,"x":2})"));
  // Writes the closing brace, so `out` is complete JSON only after this call.
  obj.close();
  EXPECT_EQ(out, R"({"z":"t","a":true,"n":7,"v":{"x":2,"y":1}})");
}

}  // namespace
}  // namespace zentu::json
