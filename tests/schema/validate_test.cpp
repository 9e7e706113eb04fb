/*
 * Drives schemas through compilation and arguments through validation, and compares the reason,
 * verdict, errors, digests and telemetry that come back. A schema text is parsed and compiled into
 * an AdmittedSchema, which carries its limits along; each call is then checked against those
 * limits and, if it passes, validated on a worker pool. The default pool and the counters are
 * shared by the whole process, so counter checks compare snapshots taken around the calls. Helpers
 * that retry hide timeouts of a busy machine, so tests that expect a deadline call validate_value
 * directly.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "schema/admit.hpp"
#include "schema/jcs.hpp"
#include "schema/telemetry.hpp"
#include "schema_support.hpp"

namespace {

using zentu::json::Value;
using zentu_schema::test::compiled;
using zentu_schema::test::kSanitizerBuild;
using zentu_schema::test::parse;
using zentu_schema::test::validated;
using namespace zentu_schema::validate;
namespace telemetry = zentu_schema::telemetry;

// Size of the compact form that admission writes; whitespace in the source text does not count.
std::size_t admit_bytes(const Value& v) {
  std::string s;
  zentu_schema::admit::write_compact(v, s);
  return s.size();
}

// Keeps the order of the errors, so comparing the result with a list checks their order as well.
std::vector<std::string> displays(const ArgumentValidation& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e.display());
  return out;
}

// Errors name a place and a keyword but no value. In the array row "abcd" meets minLength 3 and
// "x" does not, so the path points to index 1. Keys are escaped as in a JSON Pointer, '~' as "~0"
// and '/' as "~1". An unexpected property is reported at its parent, which keeps its name out of
// the text. In the last row 1.0 passes as an integer and fails because it is below 1.5.
TEST(ArgumentValidation, SchemaFailuresAreSanitizedWithTheirPathAndKeyword) {
  struct Case {
    const char* schema;
    const char* arguments;
    std::vector<std::string> errors;
  } cases[] = {
      {R"({"type":"object","required":["a"]})", "{}", {"$: constraint failed (required)"}},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":1})", {"$/a: constraint failed (type)"}},
      {R"({"type":"object","properties":{"l":{"items":{"properties":{"a":{"minLength":3}}}}}})",
       R"({"l":[{"a":"abcd"},{"a":"x"}]})",
       {"$/l/1/a: constraint failed (minLength)"}},
      {R"({"type":"object","properties":{"a/b~c":{"const":1}}})",
       R"({"a/b~c":2})",
       {"$/a~1b~0c: constraint failed (const)"}},
      {R"({"type":"object","additionalProperties":false,"properties":{"k":true}})",
       R"({"k":1,"secret":"hunter2"})",
       {"$: constraint failed (additionalProperties)"}},
      {R"({"type":"object","properties":{"n":{"enum":[1,2]}},"required":["n","m"]})",
       R"({"n":"1"})",
       {"$: constraint failed (required)", "$/n: constraint failed (enum)"}},
      {R"({"type":"object","properties":{"e":{"format":"email"}}})",
       R"({"e":"not-an-address"})",
       {"$/e: constraint failed (format)"}},
      {R"({"type":"object","properties":{"n":{"type":"integer","minimum":1.5}}})",
       R"({"n":1.0})",
       {"$/n: constraint failed (minimum)"}},
  };
  for (const auto& c : cases) {
    const AdmittedSchema s = compiled(c.schema);
    const ArgumentValidation r = validated(s, parse(c.arguments));
    EXPECT_FALSE(r.valid) << c.schema;
    EXPECT_EQ(r.reason, "invalid_parameters");
    EXPECT_EQ(r.verdict, SchemaVerdict::WouldDeny);
    // A refused call carries no digest, neither the full nor the short one.
    EXPECT_FALSE(r.args_hash);
    EXPECT_FALSE(r.args_hash_short);
    EXPECT_EQ(displays(r), c.errors) << c.schema << " " << c.arguments;
    for (const auto& e : r.errors) EXPECT_EQ(e.message, "constraint failed");  // never the value
  }
}

// The rows separate exact arithmetic from doubles. 9007199254740993 is divisible by 3, but the
// nearest double ends in 2 and is not. Likewise 0.07 / 0.01 in doubles gives 7.000000000000001,
// although 0.07 is exactly seven hundredths.
TEST(ArgumentValidation, MultipleOfIsExactWhateverTheSpelling) {
  struct Case {
    const char* divisor;
    const char* value;
    bool multiple;
  } cases[] = {
      // Whole numbers: the exact remainder, as an integer or a double.
      {"7", "1e17", false},
      {"7", "100000000000000000", false},
      {"7.0", "100000000000000000", false},
      {"5", "1e17", true},
      {"5", "100000000000000000", true},
      {"3", "1e21", false},
      {"7", "1e21", false},
      {"3", "9007199254740993", true},  // 2^53 + 1, beyond a double
      {"3.0", "9007199254740993", true},
      {"2.0", "10", true},
      {"1", "2.5", false},
      // A decimal divisor: decimal arithmetic on the numbers as written.
      {"0.01", "0.07", true},
      {"0.01", "7e-2", true},
      {"0.01", "19.99", true},
      {"0.01", "-19.99", true},
      {"0.01", "19.999", false},
      {"0.1", "0.3", true},
      {"1.5", "4.5", true},
      {"1.5", "4", false},
      {"1.5", "3", true},
      {"0.3", "1e21", false},
      {"1.5", "1e21", false},
      {"0.07", "1e21", false},
      {"2.5", "1e21", true},
      {"0.5", "1e300", true},
      {"1e-8", "1e-7", true},
      {"1e-7", "1.5e-7", false},
      {"0.1", "1e-300", false},
      {"0.01", "0", true},
  };
  for (const auto& c : cases) {
    // Divisor and value are pasted in as text, so a spelling such as 7.0, 1e17 or 7e-2 reaches the
    // parser unchanged.
    const AdmittedSchema s =
        compiled(std::string(R"({"type":"object","properties":{"n":{"multipleOf":)") + c.divisor + "}}}");
    const ArgumentValidation r = s.validate_value(parse(std::string(R"({"n":)") + c.value + "}"));
    EXPECT_EQ(r.valid, c.multiple) << c.value << " multipleOf " << c.divisor << ": " << r.reason;
  }
}

TEST(ArgumentValidation, ErrorPathsAreCutSoTheErrorTextStaysSmall) {
  // 40 failing branches at one member whose key is 200 KB: without the cut,
  // 32 errors would quote the key 32 times.
  std::string schema = R"({"type":"object","additionalProperties":{"allOf":[)";
  // Each branch fails on its own for a value that is not a string, so a single member yields 40
  // errors at one and the same path.
  for (int i = 0; i < 40; ++i) schema += (i ? "," : "") + std::string(R"({"type":"string"})");
  schema += "]}}";
  const AdmittedSchema s = compiled(schema);
  // The leading "x" shifts the two-byte characters: after "$/x" they start at bytes 3, 5 and so on
  // up to 199, so a cut at 200 would split one.
  std::string key = "x";
  while (key.size() < 200'000) key += "\xC3\xA9";  // é: byte 200 of the path falls inside one
  const ArgumentValidation r = validated(s, Value::object({{key, 1}}));
  // Skips for the deadline outcome alone; another wrong outcome still fails below, in a sanitizer
  // build too.
  if (kSanitizerBuild && r.reason == "validation_unavailable:deadline")
    GTEST_SKIP() << "this build cannot validate the 200 KB key within the deadline";
  // 40 branches fail, and the default limit keeps 32 of their errors.
  ASSERT_EQ(r.errors.size(), 32u) << r.reason;
  std::size_t text = 0;
  for (const auto& e : r.errors) {
    // "$/x" and 98 whole characters, then the mark.
    EXPECT_EQ(e.path, "$/x" + key.substr(1, 196) + "\xE2\x80\xA6");
    EXPECT_EQ(e.keyword, "type");
    text += e.display().size();
  }
  // A cut path is 199 bytes plus the three-byte mark, and ": constraint failed (type)" adds 26, so
  // 32 errors come to 32 * 228 = 7296 bytes.
  EXPECT_LT(text, 8192u);
  // A path under the cut is whole.
  const ArgumentValidation short_key = s.validate_value(parse(R"({"k":1})"));
  // Has to stop the test when there is no error, because the next line reads the first element.
  ASSERT_FALSE(short_key.errors.empty());
  EXPECT_EQ(short_key.errors[0].path, "$/k");
}

// The digests are taken over a canonical form: a different key order, or 1.0 in place of 1, has to
// give the same hash. The empty object is a valid call and gets digests as well.
TEST(ArgumentValidation, AValidCallCarriesItsDigests) {
  const AdmittedSchema s = compiled(R"({"type":"object","properties":{"n":{"type":"integer"},"t":{"type":"string"}}})");
  for (const char* args : {R"({"t":"x","n":1})", R"({"n":1.0,"t":"x"})", "{}"}) {
    const Value v = parse(args);
    const ArgumentValidation r = validated(s, v);
    ASSERT_TRUE(r.valid) << args << " " << r.reason;
    EXPECT_EQ(r.reason, "valid");
    EXPECT_EQ(r.verdict, SchemaVerdict::Valid);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_TRUE(r.args_hash && r.args_hash_short);
    EXPECT_EQ(*r.args_hash, *zentu_schema::jcs::args_hash(v));
    // The short digest is the 16 characters that follow the first seven of the full one.
    EXPECT_EQ(*r.args_hash_short, r.args_hash->substr(7, 16));
  }
  EXPECT_EQ(*validated(s, parse(R"({"t":"x","n":1})")).args_hash,
            *validated(s, parse(R"({"n":1.0,"t":"x"})")).args_hash);
}

// Tries each limit at its exact value and one past it; the value itself is still allowed. Size,
// string length, depth, array elements, object properties and total nodes each have their own
// reason, which names the measured number and the limit, except for the size.
TEST(ArgumentValidation, SizeAndShapeLimitsStopACallBeforeThePool) {
  // {"s":"xxxx"} is 12 bytes compact.
  const Value twelve = parse(R"({ "s" : "xxxx" })");
  SchemaLimits exact;
  exact.max_argument_bytes = 12;
  SchemaLimits one_less;
  one_less.max_argument_bytes = 11;
  SchemaLimits str;
  str.individual_string = 4;
  SchemaLimits str_tight;
  str_tight.individual_string = 3;
  SchemaLimits deep;  // argument_nesting_depth 64 by default

  // The text is placed under a key, which adds one level: nested(63) puts the number at depth 64
  // and passes, nested(64) puts it at 65 and is refused.
  auto nested = [](int depth) {  // the innermost value sits at `depth`
    std::string s;
    for (int i = 0; i < depth; ++i) s += "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "]";
    return s;
  };
  // array_of(3) gives "[1,1,1]"; the comma goes before each element but the first.
  auto array_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  auto object_of = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return s + "}";
  };
  // 1 object + 10 arrays + 100000 numbers, every array within its limit.
  std::string many = "{";
  // The ten arrays stay at 10000 elements each, so what goes over is the sum: 1 + 10 + 100000 =
  // 100011 nodes.
  for (int i = 0; i < 10; ++i) many += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":" + array_of(10000);
  many += "}";

  // The last row breaks two limits at once, an array of 10001 elements and too many nodes, and
  // expects the array to be reported. There `many.substr(1)` drops the opening brace so that its
  // members continue the object begun before it.
  struct Case {
    std::string arguments;
    SchemaLimits limits;
    std::string reason;  // "valid" or the limit outcome
  } cases[] = {
      {R"({"s":"xxxx"})", exact, "valid"},
      {R"({"s":"xxxx"})", one_less, "arguments_oversized"},
      {R"({"s":"xxxx"})", str, "valid"},
      {R"({"s":"xxxx"})", str_tight, "limit_exceeded:individual_string 4 > 3"},
      // Keys are strings too.
      {R"({"xxx":1})", str_tight, "valid"},
      {R"({"xxxx":1})", str_tight, "limit_exceeded:individual_string 4 > 3"},
      {R"({"a":{"xxxx":1}})", str_tight, "limit_exceeded:individual_string 4 > 3"},
      {"{\"a\":" + nested(63) + "}", deep, "valid"},
      {"{\"a\":" + nested(64) + "}", deep, "limit_exceeded:argument_nesting_depth 65 > 64"},
      {"{\"a\":" + array_of(10000) + "}", {}, "valid"},
      {"{\"a\":" + array_of(10001) + "}", {}, "limit_exceeded:array_elements 10001 > 10000"},
      {"{\"a\":" + object_of(10001) + "}", {}, "limit_exceeded:object_properties 10001 > 10000"},
      {many, {}, "limit_exceeded:argument_nodes 100011 > 100000"},
      {"{\"z\":" + array_of(10001) + "," + many.substr(1), {}, "limit_exceeded:array_elements 10001 > 10000"},
  };
  // Confirms the number on which the limits of 12 and 11 above rest; if the compact form changed,
  // this would fail first.
  ASSERT_EQ(admit_bytes(twelve), 12u);
  for (const auto& c : cases) {
    // Limits are given at compile time and stay with the schema; validate_value takes none of its
    // own.
    const AdmittedSchema s = compiled(R"({"type":"object"})", c.limits);
    const ArgumentValidation r = validated(s, parse(c.arguments));
    EXPECT_EQ(r.reason, c.reason) << c.arguments.substr(0, 80);
    if (c.reason == "valid") {
      EXPECT_TRUE(r.valid);
      continue;
    }
    EXPECT_FALSE(r.valid);
    // A limit outcome has a verdict of its own, distinct from the WouldDeny of a call that breaks
    // the schema.
    EXPECT_EQ(r.verdict, SchemaVerdict::InvalidParameters);
    ASSERT_EQ(r.errors.size(), 1u);
    // The only error sits at the root and repeats the reason as its text, so a caller that shows
    // just the errors still learns which limit was hit.
    EXPECT_EQ(r.errors[0], (SanitizedError{"$", "limit", c.reason}));
    EXPECT_FALSE(r.args_hash);
  }
}

// Builds 40 properties that want strings and 40 numbers for them, more failures than the largest
// number reported.
TEST(ArgumentValidation, AtMostMaxErrorsAreReportedAndZeroCountsAsOne) {
  std::string schema = R"({"type":"object","properties":{)";
  std::string args = "{";
  for (int i = 0; i < 40; ++i) {
    schema += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"string"})";
    args += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  }
  schema += "}}";
  args += "}";
  // Pairs of the requested maximum and the errors expected: 0 is raised to 1, and 1000 is held at
  // 32.
  for (auto [max, expected] : {std::pair{0u, 1u}, {1u, 1u}, {3u, 3u}, {32u, 32u}, {1000u, 32u}}) {
    SchemaLimits l;
    l.max_errors = max;
    const ArgumentValidation r = validated(compiled(schema, l), parse(args));
    EXPECT_EQ(r.errors.size(), expected) << max;
    EXPECT_EQ(r.reason, "invalid_parameters");
  }
}

// Refusals by admission and failures of the later build share one kind and differ in their text. A
// cycle counts even if the root never refers to it: in the last row `a` and `b` point at each
// other through `not` and `anyOf`, and both sit unused under $defs.
TEST(Compile, RefusalsAndBuildFailuresAreCompileFailed) {
  struct Case {
    const char* schema;
    const char* display;  // a prefix of the display
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"$dynamicRef":"#meta"}}})",
       "compile_failed:unsupported_keyword:$dynamicRef"},
      {R"({"type":"string"})", "compile_failed:schema_root_not_object"},
      {R"({"type":"object","properties":{"a":{"pattern":"("}}})", "compile_failed:invalid_regex"},
      {R"({"type":"object","properties":{"a":{"pattern":"(?<!a)b"}}})",
       "compile_failed:pattern at #/properties/a: invalid pattern: look-around assertions are not supported"},
      {R"x({"type":"object","patternProperties":{"(?=x)":{}}})x",
       "compile_failed:patternProperties key at #: invalid pattern: look-around assertions are not supported"},
      {R"({"type":"object","properties":{"a":{"$ref":"#/$defs/missing"}}})",
       "compile_failed:unresolvable reference #/$defs/missing"},
      // $ref cycles that never move into the value would recurse forever.
      {R"({"type":"object","$ref":"#"})", "compile_failed:reference cycle that never moves into the value, at #"},
      {R"({"type":"object","allOf":[{"$ref":"#/$defs/a"}],"$defs":{"a":{"allOf":[{"$ref":"#"}]}}})",
       "compile_failed:reference cycle that never moves into the value"},
      {R"({"type":"object","$defs":{"a":{"not":{"$ref":"#/$defs/b"}},"b":{"anyOf":[{"$ref":"#/$defs/a"}]}}})",
       "compile_failed:reference cycle that never moves into the value"},
  };
  for (const auto& c : cases) {
    auto s = compile(parse(c.schema), SchemaLimits{});
    ASSERT_FALSE(s) << c.schema;
    EXPECT_EQ(s.error().kind(), SchemaError::Kind::CompileFailed);
    // Compares a prefix, since some messages go on with an offset or a location.
    EXPECT_TRUE(s.error().display().starts_with(c.display)) << s.error().display();
  }
}

TEST(Compile, RecursionThatMovesIntoTheValueIsAllowed) {
  const AdmittedSchema s = compiled(
      R"({"type":"object","properties":{"name":{"type":"string"},"child":{"$ref":"#"}},"additionalProperties":false})");
  // Each use of the reference goes one `child` deeper, so the recursion ends where the value ends.
  EXPECT_TRUE(validated(s, parse(R"({"name":"a","child":{"name":"b","child":{}}})")).valid);
  const ArgumentValidation r = validated(s, parse(R"({"child":{"child":{"name":2}}})"));
  EXPECT_EQ(displays(r), std::vector<std::string>{"$/child/child/name: constraint failed (type)"});
  // Anchors and embedded resources resolve within their resource.
  const AdmittedSchema anchored = compiled(
      R"({"type":"object","properties":{"a":{"$ref":"#item"},"b":{"$id":"inner","$defs":{"x":{"type":"integer"}},"$ref":"#/$defs/x"}},)"
      R"("$defs":{"i":{"$anchor":"item","type":"string"},"x":{"type":"string"}}})");
  // The $id in `b` begins a resource of its own, so "#/$defs/x" there means the integer definition
  // beside it and not the string definition of the same name at the root. That is why 1 is
  // accepted for `b` and "s" is refused.
  EXPECT_TRUE(validated(anchored, parse(R"({"a":"s","b":1})")).valid);
  EXPECT_EQ(displays(validated(anchored, parse(R"({"a":1,"b":"s"})"))),
            (std::vector<std::string>{"$/a: constraint failed (type)", "$/b: constraint failed (type)"}));
}

// Calls compile directly, because the `compiled` helper would report the expected refusal as a
// test failure.
TEST(Compile, ANoBudgetRunsOutInAdmissionsMetaSchemaCheck) {
  SchemaLimits none;
  none.compile_budget_ms = 0;
  auto s = compile(parse(R"({"type":"object"})"), none);
  ASSERT_FALSE(s);
  // Admission refused it, so compile carries admission's message.
  EXPECT_EQ(s.error().display(), "compile_failed:compile_timeout");
}

TEST(Compile, ABuildMessageIsCutToTwoHundredBytesOnACharacterBoundary) {
  std::string text(199, 'a');
  text += "\xC3\xA9";  // bytes 199 and 200
  text += std::string(99, 'b');
  ASSERT_EQ(text.size(), 300u);
  // A cut at 200 would keep the first byte of the two-byte character at 199, so the cut moves back
  // and 199 bytes remain.
  EXPECT_EQ(cut_at_char_boundary(text, 200), std::string(199, 'a'));
  EXPECT_EQ(cut_at_char_boundary(std::string(300, 'x'), 200).size(), 200u);
  EXPECT_EQ(cut_at_char_boundary("short", 200), "short");
  // A long build message arrives cut.
  std::string schema = R"({"type":"object","properties":{")" + std::string(300, 'k') + R"(":{"$ref":"#/$defs/)" +
                       std::string(300, 'm') + R"("}}})";
  auto s = compile(parse(schema), SchemaLimits{});
  ASSERT_FALSE(s);
  // The message holds long names of plain ASCII, so no character straddles the cut and exactly 200
  // bytes are left.
  EXPECT_EQ(s.error().detail().size(), 200u);
}

// The rows fix the nesting limit between 127 levels, which parse, and 128, which do not. A
// repeated key is refused at any depth of the text, and a number too large for a double is an
// error instead of becoming infinity.
TEST(StrictReader, DuplicateKeysAreRedactedAndOtherErrorsKeepTheReadersMessage) {
  struct Case {
    std::string text;
    std::string display;  // empty: parses
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate_object_key:redacted"},
      {R"({"x":{"secret-key":1,"secret-key":2}})", "duplicate_object_key:redacted"},
      {R"({"a":1}x)", "malformed_json:trailing characters at line 1 column 8"},
      {std::string(128, '[') + std::string(128, ']'), "malformed_json:recursion limit exceeded"},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {" \t\r\n{\"a\":1} \n", ""},
      {"1e400", "malformed_json:number out of range"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_rejecting_duplicates(c.text);
    if (c.display.empty()) {
      EXPECT_TRUE(v) << c.text;
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().display().starts_with(c.display)) << v.error().display();
    // A key taken from the input must not show up in the message, whichever error it is.
    EXPECT_EQ(v.error().display().find("secret-key"), std::string::npos);
  }
}

// 24 levels of anyOf between two references to the next level: every
// path fails, and there are 2^24 of them.
std::string hostile_schema(int levels) {
  std::string s = R"({"type":"object","properties":{"a":{"$ref":"#/$defs/l0"}},"$defs":{)";
  // Level i holds two identical references to level i + 1, so each level doubles the number of
  // paths.
  for (int i = 0; i < levels; ++i) {
    const std::string next = "#/$defs/l" + std::to_string(i + 1);
    s += "\"l" + std::to_string(i) + R"(":{"anyOf":[{"$ref":")" + next + R"("},{"$ref":")" + next + R"("}]},)";
  }
  // The last level wants a string. The test passes the number 5, so no anyOf finds a passing
  // branch that would let it stop early, and 24 levels mean 16,777,216 failing ends.
  return s + "\"l" + std::to_string(levels) + R"(":{"type":"string"}}})";
}

// Four callers keep the four workers of the default pool busy with jobs that cannot finish in
// time. The calls use validate_value directly, because `validated` would repeat them on the very
// outcome expected here and spoil the count.
TEST(Pool, AHostileSchemaAnswersDeadlineAndTheWorkersServeTheNextJob) {
  const AdmittedSchema hostile = compiled(hostile_schema(24), SchemaLimits::wrapper());
  const auto before = telemetry::snapshot();
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes its own element, so the results need no
  // lock; they are read after the joins.
  std::vector<std::string> reasons(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { reasons[i] = hostile.validate_value(parse(R"({"a":5})")).reason; });
  for (auto& t : callers) t.join();
  for (const auto& r : reasons) EXPECT_EQ(r, "validation_unavailable:deadline");
  const auto after = telemetry::snapshot();
  EXPECT_EQ(after.unavailable_deadline - before.unavailable_deadline, 4u);
  // A call that ran into its deadline adds no latency sample.
  EXPECT_EQ(after.validation_count, before.validation_count);
  // Every worker gave its job up and takes the next one.
  const AdmittedSchema plain = compiled(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  // Twice as many calls as workers, made one after another; a worker still stuck in a hostile job
  // would leave fewer to serve them.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(validated(plain, parse(R"({"a":"text"})")).valid);
}

TEST(Pool, UnrelatedCallsKeepGettingVerdictsWhileHostileOnesRun) {
  // Each pattern is one search of the whole key: together far more than
  // the 25 ms deadline, which is checked between them.
  std::string schema = R"({"type":"object","patternProperties":{)";
  // The upper bound runs from 1 to 64 and then again; the index after the '!' keeps all 128 keys
  // distinct, since equal keys would collapse into one member.
  for (int i = 0; i < 128; ++i)
    schema += (i ? "," : "") + std::string(R"("[0-9a-z]{1,)") + std::to_string(i % 64 + 1) + R"(}!)" +
              std::to_string(i) + R"(":{})";
  schema += "}}";
  auto built = compile(parse(schema), SchemaLimits::wrapper());
  // Retries here instead of through `compiled`, so that a sanitizer build which never fits the
  // budget can skip instead of failing.
  for (int attempt = 0; attempt < 5 && !built && built.error().kind() == SchemaError::Kind::CompileTimeout; ++attempt)
    built = compile(parse(schema), SchemaLimits::wrapper());
  if (kSanitizerBuild && !built && built.error().kind() == SchemaError::Kind::CompileTimeout)
    GTEST_SKIP() << "this build cannot compile 128 patterns within the budget";
  ASSERT_TRUE(built) << built.error().display();
  const AdmittedSchema hostile = std::move(*built);
  // The key of 262144 letters holds no '!', so no pattern can match it and a search has to go
  // through the whole key to find that out.
  const Value hostile_args = Value::object({{std::string(262144, 'a'), 1}});
  // Compiled before the hostile callers start, so this step does not compete with them for a
  // worker.
  const AdmittedSchema plain = compiled(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  // Read by four threads while this one writes it, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 4; ++i)
    attackers.emplace_back([&] {
      while (!stop) hostile.validate_value(hostile_args);
    });
  // Generous: the machine may be busy, so one verdict among many tries is
  // enough; a worker held for seconds by a hostile call leaves none.
  int verdicts = 0;
  // Ends at three verdicts or after 50 tries. Each try is a single call without retries, so a
  // deadline simply uses up one try.
  for (int i = 0; i < 50 && verdicts < 3; ++i)
    if (plain.validate_value(parse(R"({"a":"x"})")).valid) ++verdicts;
  // Has to come before the joins, as the threads loop until they see it. Nothing between their
  // start and the joins may leave the test early either: destroying a thread that is still
  // joinable ends the process.
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_GT(verdicts, 0);
}

TEST(Pool, EvaluationTooDeepForTheWorkerIsReportedAsWorkerPanic) {
  // 100 references in a row before each step into the value: 50 levels of
  // the value take more frames than evaluation allows.
  std::string schema = R"({"type":"object","$ref":"#/$defs/d0","$defs":{)";
  for (int i = 0; i < 100; ++i)
    schema += "\"d" + std::to_string(i) + R"(":{"$ref":"#/$defs/d)" + std::to_string(i + 1) + "\"},";
  // The last definition is the one that steps into the value, at `a`, and then the chain begins
  // again at d0.
  schema += R"("d100":{"properties":{"a":{"$ref":"#/$defs/d0"}}}}})";
  const AdmittedSchema s = compiled(schema);
  std::string args;
  // 50 levels stay under the default nesting limit of 64, so the call is not turned away
  // beforehand and does reach a worker.
  for (int i = 0; i < 50; ++i) args += R"({"a":)";
  args += "{}";
  for (int i = 0; i < 50; ++i) args += "}";
  const auto before = telemetry::snapshot();
  const ArgumentValidation r = validated(s, parse(args));
  EXPECT_EQ(r.reason, "validation_unavailable:worker_panic");
  EXPECT_EQ(r.verdict, SchemaVerdict::ValidationUnavailable);
  // `validated` repeats a call on a deadline only, so this outcome is counted once.
  EXPECT_EQ(telemetry::snapshot().unavailable_worker_panic - before.unavailable_worker_panic, 1u);
  // The same pool keeps serving; 20 levels fit.
  std::string shallow;
  for (int i = 0; i < 20; ++i) shallow += R"({"a":)";
  shallow += "{}";
  for (int i = 0; i < 20; ++i) shallow += "}";
  // 21 objects take about 2100 references, against about 5100 for the 51 objects above.
  EXPECT_TRUE(validated(s, parse(shallow)).valid);
}

// A large schema inside the profile: 1900 described properties, about 195 KB.
std::string large_schema() {
  std::string s = R"({"type":"object","properties":{)";
  // Just the first property is required; the others are there for bulk, each adding a type, a
  // length limit and a description to compile.
  for (int i = 0; i < 1900; ++i)
    s += (i ? "," : "") + std::string("\"field_") + std::to_string(i) +
         R"(":{"type":"string","maxLength":120,"description":"One of the many fields of a wide record"})";
  return s + R"(},"required":["field_0"]})";
}

// Eight callers share four workers. If waiting in the queue were charged to the budget, the
// compiles that start second would run out of it.
TEST(Compile, TheBudgetIsTheWorkersCpuTimeNotTheWaitForOne) {
  const Value schema = parse(large_schema());
  // Guards the premise: with a much smaller schema the test would pass without showing anything
  // about waiting.
  ASSERT_GT(admit_bytes(schema), 190'000u);
  // Alone, the compile fits the budget in an optimised build; a sanitizer
  // build spends about the whole budget on it, and then there is nothing
  // left to show about waiting.
  if (kSanitizerBuild) GTEST_SKIP() << "one compile of this schema needs about the whole budget in this build";
  // Twice as many compiles as workers: half of them wait for a worker first.
  std::vector<std::thread> callers;
  std::vector<std::string> outcomes(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      // Calls compile directly, since a retry would hide the timeout this test looks for. The
      // parsed schema is shared by the threads and is only read.
      auto s = compile(schema, SchemaLimits{});
      outcomes[i] = s ? "admitted" : s.error().display();
    });
  for (auto& t : callers) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, "admitted");
}

TEST(Pool, AFullQueueRefusesAtOnceAndCountsSaturation) {
  // Compiled on the default pool, because the small pool below is about to be blocked.
  const AdmittedSchema s = compiled(R"({"type":"object"})");
  zentu_schema::pool::SchemaPool::Options options;
  options.workers = 1;
  options.capacity = 1;
  auto busy = zentu_schema::pool::SchemaPool::create(options);
  ASSERT_TRUE(busy);
  auto blocker = std::make_shared<zentu_schema::test::Blocker>();
  ASSERT_EQ(busy->submit(std::make_unique<zentu_schema::test::BlockingJob>(blocker)),
            zentu_schema::pool::SchemaPool::Submit::Accepted);
  // Waits until the worker has taken the first job. Without this the job might still be in the
  // queue, and the second one would be refused instead of filling the single place.
  blocker->started.wait_for(1);
  ASSERT_EQ(busy->submit(std::make_unique<zentu_schema::test::BlockingJob>(blocker)),
            zentu_schema::pool::SchemaPool::Submit::Accepted);

  const auto before = telemetry::snapshot();
  // The worker is held and the queue is full, so this call can neither run nor wait and has to be
  // answered at once.
  const ArgumentValidation r = validate_on(busy.get(), s, parse("{}"));
  EXPECT_EQ(r.reason, "validation_unavailable:queue_full");
  EXPECT_EQ(r.verdict, SchemaVerdict::ValidationUnavailable);
  EXPECT_TRUE(r.errors.empty());
  auto compiled_busy = compile_on(busy.get(), parse(R"({"type":"object"})"), SchemaLimits{});
  ASSERT_FALSE(compiled_busy);
  // To the caller a full queue looks like a compile timeout; the telemetry below is what tells the
  // two apart.
  EXPECT_EQ(compiled_busy.error().display(), "compile_timeout");
  const auto after = telemetry::snapshot();
  // Two refusals, one for the validation and one for the compile, each also counted as a
  // saturation.
  EXPECT_EQ(after.unavailable_queue_full - before.unavailable_queue_full, 2u);
  EXPECT_EQ(after.queue_saturated - before.queue_saturated, 2u);
  EXPECT_EQ(after.validation_count, before.validation_count);
  EXPECT_EQ(after.compile_count, before.compile_count);
  // The blocked jobs wait without a time limit, so the gate has to open before the pool goes out
  // of scope.
  blocker->gate.open();
}

// A null pool is a supported argument: it is answered with an outcome and not dereferenced. As
// with a full queue, the compile reports a timeout while the counter names the real cause.
TEST(Pool, NoPoolIsPoolInitForCompilesAndValidations) {
  const AdmittedSchema s = compiled(R"({"type":"object"})");
  const auto before = telemetry::snapshot();
  EXPECT_EQ(validate_on(nullptr, s, parse("{}")).reason, "validation_unavailable:pool_init");
  auto c = compile_on(nullptr, parse(R"({"type":"object"})"), SchemaLimits{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "compile_timeout");
  // One for the validation and one for the compile.
  EXPECT_EQ(telemetry::snapshot().unavailable_pool_init - before.unavailable_pool_init, 2u);
}

TEST(Pool, AJobPastItsDeadlineIsAnsweredDeadlineWithoutALatency) {
  SchemaLimits none;
  // With zero milliseconds the deadline has passed as soon as the job is handed over. Compiling
  // has a budget of its own and is not affected.
  none.validation_deadline_ms = 0;
  const AdmittedSchema s = compiled(R"({"type":"object"})", none);
  const auto before = telemetry::snapshot();
  // Called without the retrying helper, which would run this up to 21 times and raise the counter
  // each time.
  EXPECT_EQ(s.validate_value(parse("{}")).reason, "validation_unavailable:deadline");
  const auto after = telemetry::snapshot();
  EXPECT_EQ(after.unavailable_deadline - before.unavailable_deadline, 1u);
  EXPECT_EQ(after.validation_count, before.validation_count);
}

TEST(Pool, SuccessfulRoundTripsRecordTheirLatency) {
  // Taken before the compile, so that the compile falls inside the measured span too.
  const auto before = telemetry::snapshot();
  const AdmittedSchema s = compiled(R"({"type":"object","required":["a"]})");
  EXPECT_EQ(validated(s, parse("{}")).reason, "invalid_parameters");
  EXPECT_TRUE(validated(s, parse(R"({"a":1})")).valid);
  const auto after = telemetry::snapshot();
  EXPECT_EQ(after.compile_count - before.compile_count, 1u);
  // A call that fails its schema counts like a valid one: the latency belongs to the round trip,
  // whatever the verdict.
  EXPECT_EQ(after.validation_count - before.validation_count, 2u);
  EXPECT_GT(after.validation_total_ns, before.validation_total_ns);
}

TEST(Pool, TheWorkerThreadsCarryTheirNames) {
  // The result is dropped; the call is made because it needs the pool, which starts the workers.
  compiled(R"({"type":"object"})");  // the pool exists from here on
  std::set<std::string> names;
  // On Linux this directory has one entry for each thread of the process. If it cannot be opened,
  // the set stays empty and the comparison below fails.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Passes over the "." and ".." entries, which are not threads.
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      // Leaves out the main thread and any other thread. Linux keeps 15 characters of a thread
      // name and "zentu-schema-0" has 14, so the number at the end is not lost.
      if (name.starts_with("zentu-schema-")) names.insert(name);
    }
    closedir(d);
  }
  // Compares the whole set, so a missing worker fails the test and so does a fifth name with this
  // prefix.
  EXPECT_EQ(names, (std::set<std::string>{"zentu-schema-0", "zentu-schema-1", "zentu-schema-2", "zentu-schema-3"}));
}

}  // namespace
