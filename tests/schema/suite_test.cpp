// The official JSON Schema test suite for draft 2020-12, run on the
// library's validator. Each group whose schema passes the admission walk is
// built directly (most suite schemas are not object schemas, which admission
// would refuse before any validation); formats are asserted here, so the
// suite's "only an annotation by default" cases do not apply.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "schema/admit.hpp"
#include "schema/engine.hpp"

namespace {

namespace fs = std::filesystem;
using zentu::json::Value;

// Gives nullopt both when the environment variable is unset and when the directory under it is
// missing, so the caller has one condition for skipping the whole test.
std::optional<fs::path> suite_dir() {
  const char* data = std::getenv("ZENTU_TESTDATA_DIR");
  if (!data) return std::nullopt;
  fs::path dir = fs::path(data) / "json-schema-test-suite" / "tests" / "draft2020-12";
  if (!fs::is_directory(dir)) return std::nullopt;
  return dir;
}

// A parse failure is recorded as a test failure under the file's path and a default Value stands
// in for the content; nothing is thrown here.
Value read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = zentu::json::parse(ss.str());
  if (!v) ADD_FAILURE() << p << ": " << v.error().to_string();
  return v ? *v : Value();
}

// Cases that are left failing, with the reason.
const std::map<std::string, std::string>& known_skips() {
  // Keys have the form "file / group / test" that run_file builds, with optional files carrying
  // their "optional/" prefix. While the map is empty, no case is skipped by name.
  static const std::map<std::string, std::string> skips = {};
  return skips;
}

// The admission walk and the dialect check: what admission refuses before it
// reaches the validator, apart from the root-object rule.
bool inside_profile(const Value& schema) {
  // A boolean schema has no members to look up, so it goes straight to the walk.
  if (schema.is_object()) {
    // A missing or non-string $schema passes this check and is left to the walk. A string has to
    // end in the 2020-12 path; whatever stands before that suffix is not looked at.
    auto dialect = schema.find("$schema");
    if (dialect != schema.end() && dialect->is_string() &&
        !dialect->get_ref<const std::string&>().ends_with("/draft/2020-12/schema"))
      return false;
  }
  // The walk answers with a refusal or with nothing, so the negation means admitted.
  return !zentu_schema::admit::walk(schema, zentu_schema::validate::SchemaLimits::ceilings());
}

// Totals over several files. A group is counted either as inside or as outside the profile, and
// the tests of an outside group are not counted at all. Skipped tests are not part of `tests`,
// while failed ones are.
struct Counts {
  int groups = 0;
  int groups_outside_profile = 0;
  int tests = 0;
  int skipped = 0;
  int failed = 0;
};

// Adds to the caller's counts, so one Counts can gather a series of files. `name` is the label
// used in keys and messages, and it also decides the format.json exception below.
void run_file(const fs::path& file, const std::string& name, Counts& c) {
  const Value groups = read_file(file);
  for (const auto& group : groups) {
    const Value& schema = group["schema"];
    const std::string gdesc = group["description"].get<std::string>();
    if (!inside_profile(schema)) {
      ++c.groups_outside_profile;
      continue;
    }
    ++c.groups;
    // One build serves all tests of the group. The latest possible time point as deadline keeps a
    // slow machine from turning a verdict into a timeout. A build failure is kept here and
    // reported test by test below.
    auto built = zentu_schema::engine::build(schema, {}, zentu_schema::engine::Clock::time_point::max());
    for (const auto& test : group["tests"]) {
      const std::string tdesc = test["description"].get<std::string>();
      const std::string key = name + " / " + gdesc + " / " + tdesc;
      if (known_skips().count(key) ||
          (name == "format.json" && tdesc.find("only an annotation by default") != std::string::npos)) {
        ++c.skipped;
        continue;
      }
      ++c.tests;
      // A schema that does not build fails each of its remaining tests, so the failed count
      // measures tests and not groups. This check has to come before `built` is dereferenced.
      if (!built) {
        ++c.failed;
        ADD_FAILURE() << key << ": build failed: " << built.error().message;
        continue;
      }
      const bool valid = (*built)->is_valid(test["data"]);
      if (valid != test["valid"].get<bool>()) {
        ++c.failed;
        ADD_FAILURE() << key << ": expected " << (test["valid"].get<bool>() ? "valid" : "invalid") << " for "
                      << zentu::json::to_compact(test["data"]) << " under " << zentu::json::to_compact(schema);
      }
    }
  }
}

TEST(OfficialSuite, Draft202012GroupsInsideTheProfilePass) {
  auto dir = suite_dir();
  // A missing suite is a skip and not a failure, since the data lives outside the sources.
  if (!dir) GTEST_SKIP() << "the JSON Schema test suite is not under ZENTU_TESTDATA_DIR; skipping";
  Counts core, optional;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(*dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  // Directory iteration has no specified order; sorting makes the order of failures the same from
  // run to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) run_file(f, f.filename().string(), core);
  // Optional files are picked by name, so another file in that directory is not run until it is
  // added here.
  for (const char* name : {"bignum.json", "float-overflow.json", "non-bmp-regex.json", "ecmascript-regex.json",
                           "anchor.json", "no-schema.json", "refOfUnknownKeyword.json"})
    run_file(*dir / "optional" / name, std::string("optional/") + name, optional);
  for (const char* name : {"date.json", "time.json", "date-time.json", "duration.json", "email.json", "hostname.json",
                           "ipv4.json", "ipv6.json", "uri.json", "uri-reference.json", "uuid.json"})
    run_file(*dir / "optional" / "format" / name, std::string("optional/format/") + name, optional);
  // Printed on success too, so that a drop in the number of groups inside the profile shows even
  // when nothing fails.
  std::cout << "core: " << core.groups << " groups inside the profile (" << core.groups_outside_profile << " outside), "
            << core.tests << " tests, " << core.skipped << " skipped, " << core.failed << " failed\n"
            << "optional: " << optional.groups << " groups inside the profile (" << optional.groups_outside_profile
            << " outside), " << optional.tests << " tests, " << optional.skipped << " skipped, " << optional.failed
            << " failed\n";
}

}  // namespace
