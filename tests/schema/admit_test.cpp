/*
 * Feeds JSON schema texts through the parser into admission and checks the verdict, the exact
 * message and the digest that come back. Small builders generate texts that land on a limit or one
 * past it, since the limits are too large to write out by hand. Checks of the full decision call
 * admit_schema; those that must not depend on timing call walk directly, which gives back a
 * refusal or nothing. Further tests cover the compact text behind the digest, the clamping of
 * limits and the keyword tables. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "schema/admit.hpp"
#include "schema/keywords.hpp"

namespace {

using zentu::json::Value;
using zentu_schema::admit::admit_schema;
using zentu_schema::validate::SchemaLimits;
using zentu_schema::validate::SchemaVerdict;

// A text that does not parse records a failure and yields a default Value, so callers can go on
// without checking. The printed text is cut at 200 characters because some inputs are longer than
// 262,144.
Value parse(const std::string& text) {
  auto v = zentu::json::parse(text);
  EXPECT_TRUE(v) << text.substr(0, 200);
  return v ? *v : Value();
}

// A schema text with `n` members under "properties", each `{}`.
std::string with_properties(int n) {
  std::string s = R"({"type":"object","properties":{)";
  // The comma goes before every member but the first, so n = 2 gives "p0":{},"p1":{}. The root
  // counts as a node as well: n members make n + 1 nodes, and 4095 is the largest n that stays
  // within the limit of 4096.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":{}";
  return s + "}}";
}

// Nests `levels` schemas, each the property "a" of the one around it. The root is depth 0, so 33
// levels are reported as depth 33.
std::string nested_properties(int levels) {
  std::string s = R"({"type":"object")";
  // The first level follows "type" and needs a comma; deeper ones open inside the still empty
  // braces of "a" and must not have one. Each level opens two braces, which the next loop closes
  // as a pair.
  for (int i = 0; i < levels; ++i) s += i ? R"("properties":{"a":{)" : R"(,"properties":{"a":{)";
  for (int i = 0; i < levels; ++i) s += "}}";
  return s + "}";
}

// Puts n comma-separated copies of `item` between `head` and `tail`. The caller's tail must close
// whatever its head opened, or the result will not parse.
std::string repeated(const std::string& head, const std::string& item, int n, const std::string& tail) {
  std::string s = head;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + tail;
}

// The ceilings with a compile budget no machine misses: these tests are
// about what admission decides, not about how fast it runs.
SchemaLimits untimed() {
  SchemaLimits l;
  l.compile_budget_ms = 600'000;
  return l;
}

// Rows come in pairs around a limit where that is practical: 256 branches pass and 257 do not. For
// the encoded size, the text around the description takes 16 + 18 = 34 characters, so 262144 - 34
// letters land exactly on the limit and 262144 letters give 262178. The lookahead row needs the
// R"x( delimiter because its pattern contains )", which would end a plain raw string.
TEST(Admission, EachRuleRefusesWithItsMessage) {
  // One character past the limit of 1024. It is used both as a "pattern" value and as a
  // patternProperties name, since the length rule covers both.
  const std::string pattern_1025(1025, 'a');
  struct Case {
    std::string schema;
    std::string message;  // empty: admitted
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", ""},
      {R"({"type":["object","null"]})", "schema_root_not_object"},
      {R"({"type":["object"]})", ""},
      {R"({"required":["a"]})", ""},
      {R"({"anyOf":[{"type":"object"},{"properties":{}}]})", ""},
      {R"({"anyOf":[]})", "schema_root_not_object"},
      {R"({"allOf":[{"type":"object"}],"anyOf":[{"type":"string"}]})", ""},
      {R"({"oneOf":[{"type":"object"},{"type":"string"}]})", "schema_root_not_object"},
      {R"({"type":"string","properties":{}})", "schema_root_not_object"},
      {"{}", "schema_root_not_object"},
      {"true", "schema_not_object"},
      {"[]", "schema_not_object"},
      {R"({"type":"object","$schema":"https://json-schema.org/draft/2020-12/schema"})", ""},
      {R"({"type":"object","$schema":"http://json-schema.org/draft/2020-12/schema"})", ""},
      {R"({"type":"object","$schema":"http://json-schema.org/draft-07/schema#"})",
       "unsupported_dialect:http://json-schema.org/draft-07/schema#"},
      {R"({"type":"object","$schema":5})",
       "compile_failed:meta-schema: /$schema: type failed at "
       "https://json-schema.org/draft/2020-12/meta/core#/$defs/uriString/type"},
      {R"({"type":"object","properties":{"a":{"$dynamicRef":"#meta"}}})", "unsupported_keyword:$dynamicRef"},
      {R"({"type":"object","contentSchema":{}})", "unsupported_keyword:contentSchema"},
      {R"({"type":"object","x-vendor":{"anything":[1]}})", ""},
      {R"({"type":"object","Title":"t"})", "unsupported_keyword:Title"},
      {R"({"type":"object","definitions":{}})", "unsupported_keyword:definitions"},
      {R"({"type":"object","$defs":{"a":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/a"}}})", ""},
      {R"({"type":"object","properties":{"x":{"$ref":"other.json#/a"}}})", "external_ref:other.json#/a"},
      {R"({"type":"object","properties":{"x":{"$ref":""}}})", "external_ref:"},
      {R"({"type":"object","properties":{"x":{"format":"regex"}}})", "unsupported_format:regex"},
      {R"({"type":"object","properties":{"x":{"format":"ipv4 "}}})", "unsupported_format:ipv4 "},
      {R"({"type":"object","properties":{"x":{"format":"uuid"}}})", ""},
      {R"({"type":"object","properties":{"x":{"pattern":")" + pattern_1025 + R"("}}})",
       "limit_exceeded:regex_length 1025 > 1024"},
      {R"({"type":"object","patternProperties":{")" + pattern_1025 + R"(":{}}})",
       "limit_exceeded:regex_length 1025 > 1024"},
      {R"({"type":"object","anyOf":[{"type":"object"},3]})", "schema_not_object"},
      {R"({"type":"object","properties":{"a":{"minLength":-1}}})",
       "compile_failed:meta-schema: /properties/a/minLength: minimum failed at "
       "https://json-schema.org/draft/2020-12/meta/validation#/$defs/nonNegativeInteger/minimum"},
      {R"({"type":"object","properties":{"a":{"pattern":"("}}})", "invalid_regex"},
      {R"({"type":"object","properties":{"a":{"pattern":"a{,3}"}}})", "invalid_regex"},
      {R"({"type":"object","properties":{"a":{"pattern":"^*"}}})", "invalid_regex"},
      {R"({"type":"object","properties":{"a":{"pattern":"\\b+"}}})", "invalid_regex"},
      {R"({"type":"object","properties":{"a":{"pattern":"$??"}}})", "invalid_regex"},
      {R"({"type":"object","patternProperties":{"a{,3}":{}}})", "invalid_regex"},
      {R"({"type":"object","patternProperties":{"\\w{1,1000}!":{}}})", "limit_exceeded:regex_repetition 1000 > 256"},
      {R"x({"type":"object","properties":{"a":{"pattern":"(?=a)"}}})x", ""},  // valid; the build names it
      {nested_properties(32), ""},
      {nested_properties(33), "limit_exceeded:schema_nesting_depth 33 > 32"},
      {with_properties(4096), "limit_exceeded:schema_nodes 4097 > 4096"},
      {repeated(R"({"anyOf":[)", R"({"type":"object"})", 256, "]}"), ""},
      {repeated(R"({"anyOf":[)", R"({"type":"object"})", 257, "]}"), "limit_exceeded:combinator_branches 257 > 256"},
      {repeated(R"({"type":"object","properties":{"a":{"enum":[)", "1", 1025, "]}}}"),
       "limit_exceeded:enum_entries 1025 > 1024"},
      // Compact already: the size is the text's.
      {R"({"description":")" + std::string(262144, 'd') + R"(","type":"object"})",
       "limit_exceeded:encoded_schema_size " + std::to_string(16 + 262144 + 18) + " > 262144"},
      {R"({"description":")" + std::string(262144 - 34, 'd') + R"(","type":"object"})", ""},
  };
  for (const auto& c : cases) {
    // Each row is parsed and judged afresh, so the order of the rows does not matter. A row that
    // breaks several rules would pin down which one is reported first.
    auto report = admit_schema(parse(c.schema), untimed());
    // Some rows are hundreds of kilobytes long, so a failure prints only the start.
    const std::string shown = c.schema.substr(0, 120);
    if (c.message.empty()) {
      EXPECT_TRUE(report.admitted) << shown << " -> " << report.message;
      EXPECT_EQ(report.message, "schema admitted under draft 2020-12 security profile");
      EXPECT_EQ(report.verdict, SchemaVerdict::Admitted);
      // The digest is dereferenced next, so a missing one has to end the test here. That also
      // skips the remaining rows.
      ASSERT_TRUE(report.digest) << shown;
      // 7 characters of "sha256:" plus 64 hexadecimal digits.
      EXPECT_EQ(report.digest->size(), 71u);
      EXPECT_TRUE(report.digest->starts_with("sha256:"));
    } else {
      EXPECT_FALSE(report.admitted) << shown;
      EXPECT_EQ(report.message, c.message) << shown;
      EXPECT_EQ(report.verdict, SchemaVerdict::WouldQuarantine);
      // A refused schema must carry no digest, so a caller cannot take one for a sign of
      // admission.
      EXPECT_FALSE(report.digest) << shown;
    }
  }
}

TEST(Admission, CountersAreComparedAfterTheWalkInTheirOrder) {
  // The largest schema passes the walk (the meta-schema check is timed, so
  // it is left out here).
  EXPECT_FALSE(zentu_schema::admit::walk(parse(with_properties(4095)), SchemaLimits{}));
  // One member more than above: 4096 properties and the root make 4097 nodes. The result is a
  // refusal object, whose display() gives the same text that admit_schema puts in its message.
  auto over = zentu_schema::admit::walk(parse(with_properties(4096)), SchemaLimits{});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->display(), "limit_exceeded:schema_nodes 4097 > 4096");

  // 513 references and 257 regular expressions: references are compared first.
  std::string s = R"({"type":"object","$defs":{"t":{"type":"string"}},"properties":{)";
  // Every member carries both a "$ref" and a "pattern", so the reference count and the regular
  // expression count both pass their limits (512 and 256). The message can name only one, which
  // fixes the order of comparison.
  for (int i = 0; i < 513; ++i)
    s += (i ? "," : "") + std::string("\"r") + std::to_string(i) + R"(":{"$ref":"#/$defs/t","pattern":"a"})";
  s += "}}";
  auto report = admit_schema(parse(s), SchemaLimits{});
  EXPECT_EQ(report.message, "limit_exceeded:local_references 513 > 512");
  // A lowered limit is used as given.
  SchemaLimits tight;
  // The schema below has three expressions: the "pattern" value and the two patternProperties
  // names "b" and "c". Names count just as values do.
  tight.regex_count = 2;
  report = admit_schema(parse(R"({"type":"object","pattern":"a","patternProperties":{"b":{},"c":{}}})"), tight);
  EXPECT_EQ(report.message, "limit_exceeded:regex_count 3 > 2");
  // Every enum is part of the schema, so only a lowered limit can be reached.
  tight = SchemaLimits{};
  // [1,2,3,4,5] takes 11 bytes: five digits, four commas and two brackets. The brackets and commas
  // therefore count towards the limit.
  tight.enum_serialized_bytes = 10;
  report = admit_schema(parse(R"({"type":"object","enum":[1,2,3,4,5]})"), tight);
  EXPECT_EQ(report.message, "limit_exceeded:enum_serialized_bytes 11 > 10");
}

// Content that a local `$ref` names is compiled by the validator wherever
// it sits, so admission judges it as it judges the same content in plain
// view: each hidden schema is refused with its plain twin's message.
TEST(Admission, WhatAReferenceNamesIsJudgedLikeItsPlainTwin) {
  // The "type" beside the reference is admissible, so the refusal can only come from $dynamicRef.
  const std::string dynamic = R"({"$dynamicRef":"#m","type":"integer"})";
  std::string deep = "{}";
  // Built from the inside out: each turn wraps the previous text in one more "properties" level.
  // The expected message says 33 rather than 40 or more, because depth is reported at the first
  // level past the limit.
  for (int i = 0; i < 40; ++i) deep = R"({"properties":{"a":)" + deep + "}}";
  std::string patterns = R"({"properties":{)";
  // 300 is over the limit for expressions but far below the one for nodes, so the message is
  // certain to name regex_count.
  for (int i = 0; i < 300; ++i)
    patterns += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"pattern":"a"})";
  patterns += "}}";
  std::string big_enum = R"({"enum":[)";
  // The entries are distinct numbers, which keeps the enum free of duplicates.
  for (int i = 0; i < 5000; ++i) big_enum += (i ? "," : "") + std::to_string(i);
  big_enum += "]}";
  // with_properties without its root type: {"properties":{...}}
  const std::string many = "{" + with_properties(6000).substr(17);
  struct Case {
    const char* what;
    std::string content;
    // The plain twin of the 6000-member content has 6003 nodes: the members, the content itself,
    // "a" and the root. A hidden form that also has a property "b" has one more, so the expected
    // text stops at "600".
    std::string message;  // a prefix: the node count depends on where the content sits
  } cases[] = {
      {"a quarantine keyword", dynamic, "unsupported_keyword:$dynamicRef"},
      {"40 levels", deep, "limit_exceeded:schema_nesting_depth 33 > 32"},
      {"300 patterns", patterns, "limit_exceeded:regex_count 300 > 256"},
      {"a 5000-entry enum", big_enum, "limit_exceeded:enum_entries 5000 > 1024"},
      {"6000 nodes", many, "limit_exceeded:schema_nodes 600"},
      {"an external reference", R"({"$ref":"http://example.com/s"})", "external_ref:http://example.com/s"},
  };
  for (const auto& c : cases) {
    // The plain twin holds the content two levels down, where the hidden
    // ones' targets are walked: below the referring subschema.
    const std::string plain = R"({"type":"object","properties":{"a":{"allOf":[)" + c.content + "]}}}";
    // Places where a walk over subschemas alone would not look: an x- member, a default, an entry
    // of examples, a const, and an x- member under a root with its own "$id". In each, the
    // property "a" refers to the content by JSON Pointer.
    const std::string hidden[] = {
        R"({"type":"object","x-h":)" + c.content + R"(,"properties":{"a":{"$ref":"#/x-h"}}})",
        R"({"type":"object","properties":{"a":{"$ref":"#/properties/b/default"},"b":{"default":)" + c.content + "}}}",
        R"({"type":"object","properties":{"a":{"$ref":"#/properties/b/examples/0"},"b":{"examples":[)" + c.content +
            "]}}}",
        R"({"type":"object","properties":{"a":{"$ref":"#/properties/b/const"},"b":{"const":)" + c.content + "}}}",
        R"({"$id":"https://example.com/root","type":"object","x-h":)" + c.content +
            R"(,"properties":{"a":{"$ref":"#/x-h"}}})",
    };
    // The plain twin is checked first, so a wrong expectation in the table shows up here and not
    // only as five failing hidden forms.
    EXPECT_TRUE(admit_schema(parse(plain), untimed()).message.starts_with(c.message)) << c.what << ": plain";
    for (const auto& h : hidden) {
      const auto report = admit_schema(parse(h), untimed());
      EXPECT_FALSE(report.admitted) << c.what << ": " << h.substr(0, 120);
      EXPECT_TRUE(report.message.starts_with(c.message))
          << c.what << ": " << h.substr(0, 120) << " -> " << report.message;
    }
  }
  // A reference into an enum: the walk sees the entry as a schema.
  EXPECT_EQ(admit_schema(parse(R"({"type":"object","enum":[)" + dynamic +
                               R"(],"properties":{"a":{"$ref":"#/enum/0"}}})"),
                         untimed())
                .message,
            "unsupported_keyword:$dynamicRef");
  // A reference through another hidden one is followed as well.
  EXPECT_EQ(admit_schema(parse(R"({"type":"object","x-a":{"$ref":"#/x-b"},"x-b":)" + dynamic +
                               R"(,"properties":{"a":{"$ref":"#/x-a"}}})"),
                         untimed())
                .message,
            "unsupported_keyword:$dynamicRef");
}

TEST(Admission, ASharedTargetIsCountedOnce) {
  // 3000 subschemas named by three references, hidden or in $defs: counted
  // once they are under the limit of 4096; counted three times they would not be.
  const std::string body = with_properties(3000).substr(17);
  // `body` begins at "properties" and ends with two braces, the second of which closes the schema
  // around it. A member therefore opens the shared schema with { and leaves the closing to `body`;
  // the $defs form adds one more } for $defs itself.
  struct Place {
    std::string member;  // holds the shared schema
    std::string ref;
  } places[] = {{R"("x-h":{)" + body, "#/x-h"}, {R"("$defs":{"big":{)" + body + "}", "#/$defs/big"}};
  for (const auto& p : places) {
    const std::string s = R"({"type":"object",)" + p.member + R"(,"properties":{"a":{"$ref":")" + p.ref +
                          R"("},"b":{"$ref":")" + p.ref + R"("},"c":{"$ref":")" + p.ref + R"("}}})";
    // Counted once, the total is 3005 nodes: 3000 members, the shared schema, the three referring
    // properties and the root. In plain view three times it is 9004, over the limit of 4096.
    EXPECT_FALSE(zentu_schema::admit::walk(parse(s), SchemaLimits{})) << p.ref;
    // The same content three times in plain view is over the limit.
    const std::string thrice =
        R"({"type":"object","properties":{"a":{)" + body + R"(,"b":{)" + body + R"(,"c":{)" + body + "}}";
    EXPECT_TRUE(zentu_schema::admit::walk(parse(thrice), SchemaLimits{}));
  }
  // A hidden schema is still walked at most once when it names itself.
  EXPECT_FALSE(zentu_schema::admit::walk(
      parse(R"({"type":"object","x-h":{"properties":{"n":{"$ref":"#/x-h"}}},"properties":{"a":{"$ref":"#/x-h"}}})"),
      SchemaLimits{}));
}

TEST(Admission, AMetaSchemaCheckPastTheBudgetIsCompileTimeout) {
  SchemaLimits none;
  // With no time at all even the smallest valid schema runs out, so the outcome does not depend on
  // the speed of the machine.
  none.compile_budget_ms = 0;
  auto report = admit_schema(parse(R"({"type":"object"})"), none);
  EXPECT_EQ(report.message, "compile_timeout");
  EXPECT_FALSE(report.admitted);
  EXPECT_FALSE(report.digest);
}

// The first two schemas differ only in spacing and member order and must share a digest. The third
// changes one type name and must not.
TEST(Admission, TheDigestHashesTheCompactFormWithMembersInByteOrder) {
  auto a = admit_schema(parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"), untimed());
  auto b = admit_schema(parse(R"({ "properties" : { "a" : { "type" : "string" } }, "type" : "object" })"), untimed());
  ASSERT_TRUE(a.digest && b.digest);
  EXPECT_EQ(*a.digest, *b.digest);
  // sha256 of {"properties":{"a":{"type":"string"}},"type":"object"}
  EXPECT_EQ(*a.digest, "sha256:08c8cc0e5745b1461ff0e3254761829dcd326eb328e9f4375a1ad67be880e009");
  auto c = admit_schema(parse(R"({"type":"object","properties":{"a":{"type":"number"}}})"), untimed());
  EXPECT_NE(*a.digest, *c.digest);
}

// An integer that fits 64 bits keeps its digits; any number written with a point or exponent is
// floating point, so 1e2 becomes 100.0. The rows sit on both sides of each switch to exponent
// form: 0.00001 and 1e15 are written out, 0.000001 and 1e16 are not. The 23-digit integer fits no
// 64-bit type and comes out as a rounded double.
TEST(Admission, CompactFormKeepsIntegersAndWritesOtherNumbersWithAFractionOrASignedExponent) {
  struct Case {
    const char* input;
    const char* compact;
  } cases[] = {
      {"100", "100"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"1.5", "1.5"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {R"({"b":[1,2.5],"a":"\u0001\"/"})", R"({"a":"\u0001\"/","b":[1,2.5]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    zentu_schema::admit::write_compact(parse(c.input), out);
    EXPECT_EQ(out, c.compact) << c.input;
  }
}

TEST(Admission, LimitsAreClampedToTheirCeilings) {
  SchemaLimits wide;
  // Values above a ceiling come down to it, here from 1,000,000 to 4096 nodes and from 5000 to 100
  // ms. Clamping never raises a value, so a limit of 0 remains 0.
  wide.schema_nodes = 1'000'000;
  wide.validation_deadline_ms = 5000;
  wide.max_errors = 0;
  const SchemaLimits c = wide.clamped();
  EXPECT_EQ(c.schema_nodes, 4096u);
  EXPECT_EQ(c.validation_deadline_ms, 100u);
  EXPECT_EQ(c.max_errors, 0u);  // a lower value stays
  EXPECT_EQ(SchemaLimits::wrapper().validation_deadline_ms, 25u);
  // The wrapper's limits already lie within the ceilings, so clamping must leave them unchanged.
  EXPECT_EQ(SchemaLimits::wrapper().clamped(), SchemaLimits::wrapper());
}

TEST(Keywords, TablesAreExactAndCaseSensitive) {
  using namespace zentu_schema::keywords;
  // The exact count makes any added or removed keyword fail here, so the table cannot change
  // unnoticed.
  EXPECT_EQ(kAdmitted.size(), 53u);
  EXPECT_TRUE(is_admitted_keyword("unevaluatedProperties"));
  EXPECT_TRUE(is_admitted_keyword("x-anything"));
  EXPECT_FALSE(is_admitted_keyword("X-anything"));
  EXPECT_FALSE(is_admitted_keyword("Title"));
  // The two tables must not overlap: a keyword in both would be admitted and quarantined at once.
  for (auto q : kQuarantine) {
    EXPECT_TRUE(is_quarantine_keyword(q));
    EXPECT_FALSE(is_admitted_keyword(q)) << q;
  }
  EXPECT_TRUE(is_asserted_format("uri-reference"));
  EXPECT_FALSE(is_asserted_format("UUID"));
  // "regex" is a format name in the standard but is not asserted here, which matches the
  // unsupported_format refusal in the admission table.
  EXPECT_FALSE(is_asserted_format("regex"));
}

}  // namespace
