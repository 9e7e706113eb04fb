/*
 * Checks how bytes become a task envelope, whether they hold JSON or YAML, and which of two
 * reasons a refusal gives. The inputs are made from one signed fixture envelope, written as text
 * and then altered, or are short texts of their own. The first test runs a table of them through
 * parse_envelope_bytes and compares each result with the envelope read straight from the tree. The
 * second shows that the accepted forms of one envelope all lead to the same digest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "json/json.hpp"
#include "types/verify.hpp"

namespace zentu_types::verify {
namespace {

using zentu::json::Value;

// A new signed tree on each call, so that callers can change theirs freely.
Value root_tree() {
  test::Key root(1), delegate(2);
  TaskEnvelope e = test::make_root(delegate);
  root.sign(e);
  return *envelope::to_value(e);
}

// Replaces the first match only. A text that is not found is a test failure, since the case would
// otherwise run on unchanged input and prove nothing.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The signature is not renewed after the change. That does no harm here, because parsing does not
// verify it.
template <class F>
Value changed(F change) {
  Value v = root_tree();
  change(v);
  return v;
}

// The flag same counts only where the text must read; false means that the result has to differ
// from the fixture's envelope.
struct Case {
  std::string name;
  std::string bytes;
  std::optional<TaskReason> want;  // none: reads
  bool same = true;                // ... to the fixture's envelope
};

TEST(ParseEnvelopeBytes, Table) {
  const Value tree = root_tree();
  const std::string json = zentu::json::to_compact(tree);
  const std::string yaml = test::block_yaml(tree);
  // M is for text that is refused before its shape is looked at, such as bad syntax, repeated keys
  // or too much size or depth. S is for text that gives a tree which is not an envelope.
  const auto M = TaskReason::TaskMalformed;
  const auto S = TaskReason::TaskSchemaInvalid;

  // Line feeds after the JSON change only its size. The size asked for must not be below that of
  // the JSON, or the subtraction would wrap around.
  auto padded = [&](std::size_t size) { return json + std::string(size - json.size(), '\n'); };
  // JSON takes an ampersand inside a value. In YAML an ampersand or an asterisk is refused
  // wherever it stands, even in a comment.
  const Value amp = changed([](Value& v) { v["principal"]["subject"] = "R&D"; });
  const Value star = changed([](Value& v) { v["nonce"] = "a*b"; });
  // The fraction survives in the text, and the reason depends on the form: YAML refuses the float
  // as malformed, while JSON parses it and then fails on the shape.
  const Value float_port = changed([](Value& v) { v["capabilities"]["destinations"][0]["port"] = 443.0; });
  const Value float_budget = changed([](Value& v) { v["capabilities"]["budgets"]["max_tool_calls"] = 1.0; });

  const std::vector<Case> cases = {
      {"compact JSON", json, std::nullopt},
      {"pretty JSON", zentu::json::to_pretty(tree), std::nullopt},
      {"line feeds and spaces before JSON", "\n\n  \t\r\n" + json, std::nullopt},
      {"blank lines after JSON", json + "\n\n \n", std::nullopt},
      {"a second JSON value", json + "\n{}", M},
      {"text after JSON", json + " x", M},
      {"no-break space before JSON", "\xc2\xa0" + json, M},
      {"byte order mark before JSON: read as YAML", "\xef\xbb\xbf" + json, std::nullopt},
      {"block YAML", yaml, std::nullopt},
      {"block YAML with a document marker", "---\n" + yaml + "...\n", std::nullopt},
      {"two YAML documents", yaml + "---\n" + yaml, M},
      {"an empty text", "", M},
      {"only white space", " \n\t\n", M},
      {"only a comment", "# nothing\n", M},
      {"not UTF-8", replace(json, "n-1", "n-\xff"), M},
      {"a repeated member in capabilities", replace(json, "\"capabilities\":{", "\"capabilities\":{\"tools\":[],"), M},
      {"a repeated member deep inside", replace(json, "\"port\":443", "\"port\":443,\"port\":443"), M},
      {"a repeated YAML key", yaml + "nonce: \"again\"\n", M},
      {"an ampersand in JSON", zentu::json::to_compact(amp), std::nullopt, false},
      {"an ampersand in YAML", test::block_yaml(amp), M},
      {"an asterisk in YAML", test::block_yaml(star), M},
      {"an asterisk in a YAML comment", yaml + "# *\n", M},
      {"a merge key", yaml + "x:\n  <<: {}\n", M},
      {"a core tag", replace(yaml, "nonce: \"n-1\"", "nonce: !!str n-1"), M},
      {"a local tag", replace(yaml, "nonce: \"n-1\"", "nonce: !mine n-1"), M},
      {"a port of 1.0 in YAML", test::block_yaml(float_port), M},
      {"a port of 1.0 in JSON", zentu::json::to_compact(float_port), S},
      {"a budget of 1.0 in YAML", test::block_yaml(float_budget), M},
      {"a budget of 1.0 in JSON", zentu::json::to_compact(float_budget), S},
      {"a depth of 1e2 in JSON", replace(json, "\"depth\":0", "\"depth\":1e2"), S},
      {"a YAML float in exponent form", replace(yaml, "depth: 0", "depth: 1e2"), M},
      {"a YAML infinity", replace(yaml, "depth: 0", "depth: .inf"), M},
      {"a YAML integer beyond 64 bits", replace(yaml, "depth: 0", "depth: 99999999999999999999"), M},
      {"a JSON number beyond double", replace(json, "\"depth\":0", "\"depth\":1e400"), M},
      {"a YAML list as a key", "? [a]\n: b\n", M},
      {"a YAML key that looks like a number", "1: x\n", S},
      {"JSON nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), M},
      {"YAML flow nested 100,000 deep", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n", M},
      {"YAML block sequences nested 100,000 deep",
       [] {
         // All the dashes stand on one line, and each opens a sequence inside the one before, so
         // 200,000 bytes give 100,000 levels. That is within the 262144 bytes allowed, so the
         // refusal is not about size.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "- ";
         return s + "x\n";
       }(),
       M},
      {"exactly 262144 bytes", padded(262144), std::nullopt},
      {"262145 bytes", padded(262145), M},
      {"a JSON object of another shape", "{\"a\":1}", S},
      {"an empty JSON array", "[]", S},
      {"a YAML mapping of another shape", "a: 1\n", S},
      {"a YAML scalar", "hello\n", S},
  };

  // Read from the tree without going through any text, so it does not depend on the parser under
  // test.
  auto want_env = envelope::read_envelope(tree);
  ASSERT_TRUE(want_env.has_value());
  for (const auto& c : cases) {
    auto r = parse_envelope_bytes(c.bytes);
    // A changed envelope that reads must not equal the original, or the edit was lost on the way.
    if (!c.same && r) {
      EXPECT_NE(*r, *want_env) << c.name;
    }
    if (!c.want) {
      // An unexpected refusal ends the whole table here, because the next line needs the value.
      // The other mismatches are reported and the loop goes on.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << reason::text(r.error());
      if (c.same) {
        EXPECT_EQ(*r, *want_env) << c.name;
      }
    } else if (r.has_value()) {
      ADD_FAILURE() << c.name << ": read, expected " << reason::text(*c.want);
    } else {
      EXPECT_EQ(r.error(), *c.want) << c.name << ": got " << reason::text(r.error());
    }
  }
}

// The same envelope from JSON, block YAML, the array form and YAML with
// keys in another order has one digest.
TEST(ParseEnvelopeBytes, EveryFormGivesOneDigest) {
  const Value tree = root_tree();
  // In the array form null holds the place of the parent that a root does not have.
  Value arr = Value::array();
  for (const char* m :
       {"api_version", "kind", "task_id", "audience", "issuer", "principal", "agent_scope", "issued_at", "not_before",
        "expires_at", "nonce", "depth", "parent", "capabilities", "delegation", "signature"})
    arr.push_back(tree.contains(m) ? tree[m] : Value(nullptr));
  // The last text starts with a byte order mark, so the JSON array in it is read as YAML.
  const std::string texts[] = {zentu::json::to_compact(tree), test::block_yaml(tree), zentu::json::to_pretty(arr),
                               test::block_yaml(arr), "\xef\xbb\xbf" + zentu::json::to_compact(arr)};
  std::optional<std::string> digest;
  for (const auto& t : texts) {
    auto env = parse_envelope_bytes(t);
    ASSERT_TRUE(env.has_value()) << t << ": " << reason::text(env.error());
    auto d = envelope::envelope_digest(*env);
    ASSERT_TRUE(d.has_value());
    // The first text sets the digest and the later ones are compared with it, so no fixed value
    // has to be kept here.
    if (!digest) digest = *d;
    EXPECT_EQ(*d, *digest) << t;
  }
}

}  // namespace
}  // namespace zentu_types::verify
