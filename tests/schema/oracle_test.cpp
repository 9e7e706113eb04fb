// Where the official suite says nothing (which failures a value has, at
// which path, for which keyword), Ajv in draft 2020-12 mode with all errors
// is the reference. Ajv also reports the inner failures of anyOf, oneOf,
// if, contains and propertyNames branches next to the combinator's own; the
// validator reports the combinator alone, so its failures must be among
// Ajv's, and equal to them where no such branch failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "schema/engine.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using zentu::json::Value;
using Pair = std::pair<std::string, std::string>;  // instance path, keyword

// One schema and one instance, both as JSON text; they are parsed when the test runs.
struct Case {
  const char* schema;
  const char* data;
};

// Many rows break several keywords at once, to compare the whole set of failures and not just the
// first. For example, 3 against minimum 5, exclusiveMaximum 0 and multipleOf 2 fails all three,
// each at the root path, so only the keyword tells the pairs apart.
const Case kCases[] = {
    {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":1})"},
    {R"({"properties":{"a":false},"additionalProperties":false})", R"({"a":1,"b":2,"c":3})"},
    {R"({"required":["a","b"],"dependentRequired":{"c":["d"]}})", R"({"c":1})"},
    {R"({"$defs":{"a":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/a"}}})", R"({"x":1})"},
    {R"({"format":"email","pattern":"^a"})", R"("bogus")"},
    {R"({"uniqueItems":true,"maxItems":1})", "[1,1.0]"},
    {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1,2])"},
    {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"([1,"x",2.5,3])"},
    {R"({"unevaluatedProperties":false,"properties":{"a":true}})", R"({"a":1,"b":1,"c":1})"},
    {R"({"unevaluatedItems":false,"prefixItems":[true]})", "[1,2,3]"},
    {R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":{"type":"string"}})", R"({"a":1,"b":2,"c":"x"})"},
    {R"({"minProperties":2,"maxProperties":0})", R"({"a":1})"},
    {R"({"minLength":3,"maxLength":1})", R"("ab")"},
    {R"({"minimum":5,"exclusiveMaximum":0,"multipleOf":2})", "3"},
    {R"({"exclusiveMinimum":1,"maximum":0.5})", "1"},
    {R"({"const":{"a":[1,2]}})", R"({"a":[1,2.0]})"},
    {R"({"enum":[1,"a",null]})", "true"},
    {R"({"type":["string","null"]})", "1"},
    {R"({"type":"integer"})", "1.0"},
    {R"({"type":"integer"})", "1.5"},
    {R"({"properties":{"d":{"format":"date"},"t":{"format":"date-time"},"u":{"format":"uuid"},"i":{"format":"ipv4"}}})",
     R"({"d":"2021-02-29","t":"2021-01-01T00:00:00Z","u":"not-a-uuid","i":"1.2.3.4"})"},
    {R"({"properties":{"h":{"format":"hostname"},"v":{"format":"ipv6"},"r":{"format":"uri"}}})",
     R"({"h":"-bad-.com","v":"1::2::3","r":"relative/path"})"},
    {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":{"type":"string"}})",
     R"({"x-a":"s","b":1,"c":"ok"})"},
    {R"({"dependentSchemas":{"a":{"required":["b"]}}})", R"({"a":1})"},
    {R"({"items":{"properties":{"n":{"maximum":3}}}})", R"([{"n":1},{"n":4},{"n":9}])"},
    // Combinators: the validator reports the combinator.
    {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "1"},
    {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1"},
    {R"({"oneOf":[{"type":"string"},{"type":"boolean"}]})", "1"},
    {R"({"not":{"type":"integer"}})", "1"},
    {R"({"if":{"type":"integer"},"then":{"minimum":5},"else":{"type":"string"}})", "1"},
    {R"({"if":{"type":"integer"},"then":{"minimum":5},"else":{"type":"string"}})", "true"},
    {R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})", "[1]"},
    {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a","b"])"},
    {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1,"de":2})"},
    {R"({"properties":{"a":{"anyOf":[{"type":"string"}]},"b":{"type":"string"}}})", R"({"a":1,"b":2})"},
    // Valid values: nothing on either side.
    {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "4"},
    {R"({"unevaluatedProperties":false,"anyOf":[{"properties":{"a":true}},{"properties":{"b":true}}]})",
     R"({"a":1,"b":2})"},
    // A decimal divisor where binary arithmetic is exact too (0.07 and 0.01,
    // where it is not, are checked against exact expectations elsewhere).
    {R"({"properties":{"n":{"multipleOf":0.5}}})", R"({"n":2.5})"},
};

// Collects the validator's failures as pairs that can be compared with Ajv's. Neither the build
// nor the validation has a deadline, so a slow machine cannot shorten the list.
std::vector<Pair> ours(const Value& schema, const Value& data) {
  auto v = zentu_schema::engine::build(schema, {}, zentu_schema::engine::Clock::time_point::max());
  EXPECT_TRUE(v) << zentu::json::to_compact(schema) << ": " << (v ? "" : v.error().message);
  std::vector<Pair> out;
  // A schema that does not build has already been recorded as a failure; the empty list only lets
  // the other cases go on.
  if (!v) return out;
  (*v)->validate(data, zentu_schema::engine::Clock::time_point::max(), [&](const zentu_schema::engine::Failure& f) {
    out.emplace_back(f.instance_path, f.keyword);
    // Returning Continue asks for the next failure. Stopping at the first would leave the list
    // shorter than Ajv's, which is run with all errors.
    return zentu_schema::engine::Next::Continue;
  });
  return out;
}

TEST(AjvOracle, FailurePathsAndKeywordsAgree) {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "ZENTU_SOURCE_DIR is not set (run through ctest)";
  const fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  // The conditions run from left to right, so node is started only once both packages are known to
  // be there. A missing tool skips the test instead of failing it.
  if (!fs::exists(modules / "ajv") || !fs::exists(modules / "ajv-formats") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node, ajv or ajv-formats is missing: run scripts/install-deps.sh";

  // All cases go into one array and one file, so node starts once and not once per case.
  Value cases = Value::array();
  for (const auto& c : kCases)
    cases.push_back(Value{{"schema", *zentu::json::parse(c.schema)}, {"data", *zentu::json::parse(c.data)}});
  // The process id keeps test processes running at the same time from writing to each other's
  // file.
  const fs::path file = fs::path(::testing::TempDir()) / ("ajv-cases-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the child process opens it.
  std::ofstream(file) << zentu::json::to_compact(cases);
  // env looks up node on the PATH. The script gets the case file as its argument and the package
  // directory through the environment.
  zentu::test::ChildProcess node("/usr/bin/env",
                                 {"node", (fs::path(src) / "tests" / "schema" / "ajv_errors.mjs").string(),
                                  file.string()},
                                 {{"ZENTU_NODE_MODULES", modules.string()}});
  ASSERT_EQ(node.wait_exit(std::chrono::seconds(120)), 0) << node.err();
  // The file can go only now: the child reads it and has just been seen to exit.
  fs::remove(file);
  auto reference = zentu::json::parse(node.out());
  // Results are matched to cases by index, so a different length would pair failures with the
  // wrong case.
  ASSERT_TRUE(reference && reference->size() == cases.size()) << node.out();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Pair> theirs;
    bool branches = false;
    for (const auto& e : (*reference)[i]) {
      std::string keyword = e["keyword"].get<std::string>();
      theirs.emplace_back(e["path"].get<std::string>(), keyword);
      // These keywords can bring along failures from inside their branches. For 1 against anyOf of
      // a string type and minimum 3, both branches fail, so "type" and "minimum" may stand beside
      // "anyOf" on Ajv's side only.
      if (keyword == "anyOf" || keyword == "oneOf" || keyword == "if" || keyword == "contains" ||
          keyword == "propertyNames")
        branches = true;
    }
    std::vector<Pair> mine = ours(cases[i]["schema"], cases[i]["data"]);
    // The two validators may report in different orders, and std::includes requires sorted ranges.
    // Repeated pairs are kept, so both comparisons below also check how often a pair occurs.
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    const std::string shown = zentu::json::to_compact(cases[i]);
    // Needed besides the subset check: an empty list is a subset of anything, so a validator that
    // wrongly accepted the value would otherwise pass.
    EXPECT_EQ(mine.empty(), theirs.empty()) << shown;
    if (branches) {
      // Every failure of ours must be among Ajv's, while Ajv may have more from the branches.
      EXPECT_TRUE(std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end())) << shown;
    } else {
      // With no combinator in play there is nothing extra to allow for, so the lists must match
      // exactly.
      EXPECT_EQ(mine, theirs) << shown;
    }
  }
}

}  // namespace
