/*
 * Checks how YAML scalars resolve to typed values and how parsed documents turn into JSON. Most
 * cases are table rows: a text goes through parse_document, then resolve or to_json, and the
 * outcome is compared as a short string, so success and failure share one expected column. Two
 * tests take their reference from a second reader instead: the JSON parser for texts that are JSON
 * already, and Python's yaml module for ordinary documents. The Python test skips itself where the
 * interpreter or its module is absent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "yaml/yaml.hpp"

namespace zentu::yaml {
namespace {

// The value node of a one-entry mapping "v: <text>".
Node value_of(const std::string& text) {
  auto r = parse_document("v: " + text + "\n");
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  // The EXPECT above has already recorded a failed parse. Returning an empty node lets the
  // caller's loop go on to the remaining rows instead of reading an entry that is not there.
  if (!r || !r->is_mapping() || r->entries.empty()) return Node{};
  return r->entries[0].value;
}

// Puts type and value into one string, so a single comparison tells 12 read as an integer from 12
// read as a float or as text. Strings are shown without their content, since these rows test which
// type was chosen.
std::string describe(const Scalar& s) {
  switch (s.type) {
    case ScalarType::Null: return "null";
    case ScalarType::Bool: return s.boolean ? "bool true" : "bool false";
    // The sign flag says which member holds the value: i for negatives, u otherwise. That is why
    // 18446744073709551615, too large for a signed 64-bit integer, still prints exactly, and why
    // `-0` is expected as `uint 0`.
    case ScalarType::Int: return s.negative ? "int " + std::to_string(s.i) : "uint " + std::to_string(s.u);
    case ScalarType::IntOutOfRange: return "int out of range";
    case ScalarType::Float: {
      // NaN and the infinities get fixed names before the JSON writer is reached, because JSON has
      // no number form for them.
      if (std::isnan(s.d)) return "float nan";
      std::string out = "float ";
      if (std::isinf(s.d)) return out + (s.d < 0 ? "-inf" : "inf");
      json::write_f64(s.d, out);
      return out;
    }
    case ScalarType::String: return "string";
    case ScalarType::Invalid: return "invalid";
  }
  // Reached only when the type matches none of the cases above.
  return "?";
}

TEST(YamlScalars, CoreSchemaResolution) {
  struct Case {
    std::string text;
    std::string resolved;
  };
  // Integer limits are tested from both sides: 2^64 - 1 is accepted in decimal, hex and octal, and
  // one more gives `int out of range` rather than a float; downward, -2^63 is the last value
  // accepted. Floats behave differently: 1e400 becomes infinity and 1e-400 becomes zero, neither
  // being an error at this stage.
  const std::vector<Case> cases = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "string"},
      {"'null'", "string"},
      {"''", "string"},
      {"true", "bool true"},
      {"True", "bool true"},
      {"TRUE", "bool true"},
      {"false", "bool false"},
      {"False", "bool false"},
      {"FALSE", "bool false"},
      {"tRUE", "string"},
      // YAML 1.1 booleans are texts under the core schema.
      {"yes", "string"},
      {"no", "string"},
      {"on", "string"},
      {"off", "string"},
      {"y", "string"},
      {"0", "uint 0"},
      {"-0", "uint 0"},
      {"+12", "uint 12"},
      {"-12", "int -12"},
      {"007", "uint 7"},
      {"0o17", "uint 15"},
      {"0o18", "string"},
      {"0o", "string"},
      {"0x1F", "uint 31"},
      {"0xff", "uint 255"},
      {"0X1F", "string"},
      {"-0x1", "string"},
      {"0b101", "string"},
      {"1_000", "string"},
      {"12:30", "string"},
      {"18446744073709551615", "uint 18446744073709551615"},
      {"18446744073709551616", "int out of range"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"-9223372036854775809", "int out of range"},
      {"0xFFFFFFFFFFFFFFFF", "uint 18446744073709551615"},
      {"0x10000000000000000", "int out of range"},
      {"0o1777777777777777777777", "uint 18446744073709551615"},
      {"0o2000000000000000000000", "int out of range"},
      {"1.0", "float 1.0"},
      {"1.", "float 1.0"},
      {".5", "float 0.5"},
      {"-.5", "float -0.5"},
      {"+1e3", "float 1000.0"},
      {"1E-2", "float 0.01"},
      {"1.5e+3", "float 1500.0"},
      {"-0.0", "float -0.0"},
      {"1e400", "float inf"},
      {"-1e400", "float -inf"},
      {"1e-400", "float 0.0"},
      {"0.000e99999", "float 0.0"},
      {".inf", "float inf"},
      {"-.Inf", "float -inf"},
      {"+.INF", "float inf"},
      {".iNf", "string"},
      {".nan", "float nan"},
      {".NaN", "float nan"},
      {".NAN", "float nan"},
      {"-.nan", "string"},
      {"1e", "string"},
      {"e3", "string"},
      {".", "string"},
      {".e3", "string"},
      {"1.2.3", "string"},
      {"1e3.5", "string"},
      {"0x", "string"},
      // Quoted and block scalars are always text.
      {"'123'", "string"},
      {"\"true\"", "string"},
      {"\"~\"", "string"},
      {"|\n  12\n", "string"},
      {">\n  null\n", "string"},
      // Core tags decide whatever the style; "!" and "!!str" make text;
      // other tags leave the rules alone.
      {"!!str 123", "string"},
      {"!!str true", "string"},
      {"! 12", "string"},
      {"!!int '12'", "uint 12"},
      {"!!int \"-0x1\"", "invalid"},
      {"!!int 1.5", "invalid"},
      {"!!int 99999999999999999999", "int out of range"},
      {"!!float 1", "float 1.0"},
      {"!!float '-2'", "float -2.0"},
      {"!!float 0x10", "float 16.0"},
      {"!!float 99999999999999999999", "float 1e20"},
      {"!!float 0x10000000000000000", "invalid"},
      {"!!float abc", "invalid"},
      {"!!bool 'TRUE'", "bool true"},
      {"!!bool yes", "invalid"},
      {"!!null ''", "null"},
      {"!!null 0", "invalid"},
      {"!local 12", "uint 12"},
      {"!local '12'", "string"},
      {"!!timestamp 2001-12-14", "string"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(resolve(value_of(c.text))), c.resolved) << c.text;

  // A node that is no scalar must still get an answer from resolve, and that answer is Invalid.
  Node seq;
  seq.kind = NodeKind::Sequence;
  EXPECT_EQ(resolve(seq).type, ScalarType::Invalid);
}

// Folds three outcomes into one string: compact JSON, `read error: ` when parse_document refuses
// the text, and `error: ` when to_json refuses the tree. The prefix lets a row state which stage
// must fail.
std::string json_of(const std::string& text, const JsonOptions& options = {}) {
  auto node = parse_document(text);
  if (!node) return "read error: " + node.error().to_string();
  auto v = to_json(*node, options);
  return v ? json::to_compact(*v) : "error: " + v.error().to_string();
}

TEST(YamlToJson, ValuesKeysAndErrors) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Error rows pin the position too, counted from 1. In `  - {k: 1, k: 1}` the second k stands in
  // column 12, so a duplicate is reported at the repeat and not at the first use. Expected objects
  // list their keys in byte order, not in source order.
  const std::vector<Case> cases = {
      {"a: 1\nb: [x, 'y', -2, 2.5, true, ~]\nc: {d: {}}\ne: []\n",
       R"({"a":1,"b":["x","y",-2,2.5,true,null],"c":{"d":{}},"e":[]})"},
      // Keys are the text of their scalar, whatever it would resolve to.
      {"1: a\ntrue: b\nnull: c\n~: d\n0x10: e\n'q': f\n!!str 7: g\n",
       R"({"0x10":"e","1":"a","7":"g","null":"c","q":"f","true":"b","~":"d"})"},
      {"? \n: empty key\n", R"({"":"empty key"})"},
      {"a: &x {k: [1]}\nb: *x\n", R"({"a":{"k":[1]},"b":{"k":[1]}})"},
      {"- |\n  two\n  lines\n- >-\n  folded\n  here\n", R"(["two\nlines\n","folded here"])"},
      {"- !local x\n- !!float 3\n", R"(["x",3.0])"},
      {"a: 1\na: 2\n", "error: duplicate key `a` at line 2 column 1"},
      {"x:\n  - {k: 1, k: 1}\n", "error: duplicate key `k` at line 2 column 12"},
      {"'a': 1\n\"a\": 2\n", "error: duplicate key `a` at line 2 column 1"},
      {"1: a\n'1': b\n", "error: duplicate key `1` at line 2 column 1"},
      {"? [a]\n: b\n", "error: non-scalar key at line 1 column 3"},
      {"{x: 1}: b\n", "error: non-scalar key at line 1 column 1"},
      {"n: 18446744073709551616\n", "error: integer out of range at line 1 column 4"},
      {"n: -9223372036854775809\n", "error: integer out of range at line 1 column 4"},
      {"n: [.inf]\n", "error: non-finite number has no JSON form at line 1 column 5"},
      {"n: .nan\n", "error: non-finite number has no JSON form at line 1 column 4"},
      {"n: 1e400\n", "error: non-finite number has no JSON form at line 1 column 4"},
      {"n: !!int x\n", "error: text does not fit its tag `tag:yaml.org,2002:int` at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.text), c.json) << c.text;
}

TEST(YamlToJson, OptionsOfTheStricterReaders) {
  struct Case {
    std::string text;
    JsonOptions options;
    std::string json;
  };
  // The later value replaces the earlier one whole, without merging: `a: 1` followed by `a: {x:
  // 3}` leaves only the mapping.
  const JsonOptions later_wins{.reject_duplicate_keys = false};
  // A bare `!` counts as a local tag, while `!!str` and the verbatim `tag:yaml.org,2002:int` pass.
  // The rows put tags on keys, mappings and sequences as well as on plain values.
  const JsonOptions no_local_tags{.reject_local_tags = true};
  // The written form decides, not the value: 1.0 and 2.0 are refused although they are whole, and
  // the quoted '1.0' passes as text.
  const JsonOptions integers_only{.reject_floats = true};
  const std::vector<Case> cases = {
      {"a: 1\nb: 2\na: {x: 3}\n", later_wins, R"({"a":{"x":3},"b":2})"},
      {"d: {read_only: allow, read_only: deny}\n", later_wins, R"({"d":{"read_only":"deny"}})"},
      {"a: !x 1\n", no_local_tags, "error: local tag `!x` is not supported at line 1 column 4"},
      {"a: ! 1\n", no_local_tags, "error: local tag `!` is not supported at line 1 column 4"},
      {"a: [1, !seq [2]]\n", no_local_tags, "error: local tag `!seq` is not supported at line 1 column 8"},
      {"!k a: 1\n", no_local_tags, "error: local tag `!k` is not supported at line 1 column 1"},
      {"!m {a: 1}\n", no_local_tags, "error: local tag `!m` is not supported at line 1 column 1"},
      {"a: !!str 1\nb: !<tag:yaml.org,2002:int> 2\n", no_local_tags, R"({"a":"1","b":2})"},
      {"a: [1, 2.0]\n", integers_only, "error: number is not an integer at line 1 column 8"},
      {"a: 1.0\n", integers_only, "error: number is not an integer at line 1 column 4"},
      {"a: [1, -2, 18446744073709551615, '1.0']\n", integers_only, R"({"a":[1,-2,18446744073709551615,"1.0"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.text, c.options), c.json) << c.text;
}

TEST(YamlToJson, JsonTextReadsAsTheSameValue) {
  const std::vector<std::string> texts = {
      R"({"a": [1, -2, 3.5, true, false, null, "x"], "b": {"c": "d"}})",
      R"({"a":1,"b":[{"c":[]},{}],"e":"f"})",
      R"(["\u00e9\t\n\"\\\/", "\u20ac", ""])",
      R"({"nested": {"deeper": {"deepest": [[[1]]]}}})",
      "{\n  \"pretty\": [\n    1,\n    2\n  ],\n  \"x\": 18446744073709551615\n}\n",
      R"({"n": -9223372036854775808, "f": 1e5, "g": 2.5E-3})",
      "[]",
      "{}",
  };
  for (const auto& t : texts) {
    // The expected value comes from the JSON parser, and both sides are printed compactly, so
    // spacing and line breaks in the source text play no part.
    auto want = json::parse(t);
    ASSERT_TRUE(want.has_value()) << t;
    EXPECT_EQ(json_of(t), json::to_compact(*want)) << t;
  }
  // libyaml takes \u escapes as code points, so JSON's surrogate pairs for
  // characters beyond U+FFFF are refused; the character itself or \U reads.
  EXPECT_EQ(json_of(R"(["\ud83d\ude00"])"),
            "read error: found invalid Unicode character escape code while parsing a quoted scalar at line 1 column 5");
  // The doubled backslash leaves an escape for the YAML reader to decode, while the second item
  // holds the four UTF-8 bytes directly. Both must give the same character.
  EXPECT_EQ(json_of("[\"\\U0001F600\", \"\xf0\x9f\x98\x80\"]"), "[\"\xf0\x9f\x98\x80\",\"\xf0\x9f\x98\x80\"]");
}

// Debian's python3-yaml (a YAML 1.1 reader) as a second reader, over
// documents where YAML 1.1 and 1.2 agree.
TEST(YamlToJson, AgreesWithPythonYaml) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "python3 is not installed at " << python;
  {
    // Importing the module in a separate process first makes a missing module a skip rather than a
    // failure. The enclosing block destroys the probe before the real child starts.
    test::ChildProcess probe(python, {"-c", "import yaml"}, {});
    if (probe.wait_exit(std::chrono::seconds(30)) != 0) GTEST_SKIP() << "python3-yaml is not installed";
  }

  const std::vector<std::string> docs = {
      "version: 1\npreset: developer\ndefaults:\n  exec: ask\n  read_only: allow\nrules:\n"
      "  - id: deny-ssh\n    action: deny\n    path: \"**/.ssh/**\"\n    reason: 'keys: never'\n"
      "  - {id: b, tool: '*', server: \"git*\"}\n",
      "text: |\n  line one\n  line two\n\n  after a blank\nfolded: >\n  a\n  b\n\n  c\nstrip: |-\n  x\nkeep: |+\n  "
      "y\n\n",
      "quotes: ['it''s', \"tab\\there\", \"\\u00e9\\x41\", 'a # not a comment', \"\\\"\"]  # comment\n",
      "base: &b {x: 1, y: [2, 3]}\nuse: *b\nlist: [*b, *b]\n",
      "empty:\nnull_word: null\ntilde: ~\nbools: [true, false, True, FALSE]\n",
      "ints: [0, 12, -12, 9223372036854775807, 18446744073709551615]\nfloats: [1.5, -0.25, 2.5e+3, .5]\n",
      "unicode: \"\\U0001F600 \xc3\xa9\"\nplain: caf\xc3\xa9 au lait\nkey with spaces: value, with comma\n",
      "- - nested\n  - seq\n- key: value\n  other: [a, {b: c}]\n- []\n- {}\n",
      "? complex key text\n: value\n\"quoted key\": 1\n'single': 2\n",
      "--- \n# leading comment\nstarts: after marker\n...\n",
  };

  test::TempDir dir;
  // With `-c`, sys.argv[0] is `-c` itself, so argv[1:] holds just the file paths. json.dumps
  // without an indent escapes line breaks inside strings, so each document takes one output line
  // and line i belongs to docs[i].
  std::vector<std::string> args = {"-c",
                                   "import json, sys, yaml\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    with open(p, encoding='utf-8') as f:\n"
                                   "        print(json.dumps(yaml.safe_load(f), ensure_ascii=False))\n"};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string path = dir.file("doc" + std::to_string(i) + ".yaml");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child opens it. Binary mode keeps the bytes as written.
    std::ofstream(path, std::ios::binary) << docs[i];
    args.push_back(path);
  }
  test::ChildProcess child(python, args, {});
  ASSERT_TRUE(child.started());
  // An uncaught Python exception on one document gives a nonzero exit, and the test then stops
  // with the child's error output.
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.err();

  std::istringstream lines(child.out());
  std::string line;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "no output for document " << i;
    auto want = json::parse(line);
    ASSERT_TRUE(want.has_value()) << line;
    auto node = parse_document(docs[i]);
    ASSERT_TRUE(node.has_value()) << docs[i] << ": " << node.error().to_string();
    auto got = to_json(*node);
    ASSERT_TRUE(got.has_value()) << docs[i] << ": " << got.error().to_string();
    // Values are compared, not lines: json.dumps puts a space after each comma and colon, so its
    // text would differ from the compact form.
    EXPECT_EQ(*got, *want) << docs[i] << "\nours:   " << json::to_compact(*got)
                           << "\npython: " << json::to_compact(*want);
  }
}

}  // namespace
}  // namespace zentu::yaml
