// The policy document: reading YAML, and the YAML and JSON forms written back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "policy/document.hpp"
#include "policy/presets.hpp"
#include "policy/yaml_scalar.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zentu::policy {
namespace {

PolicyFile read_ok(std::string_view text) {
  auto r = parse_policy_yaml(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : PolicyFile{};
}

std::string read_error(std::string_view text) {
  auto r = parse_policy_yaml(text);
  return r ? "<no error>" : r.error();
}

Rule rule(std::string id, std::optional<Action> action) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  return r;
}

TEST(PolicyDocumentReader, DocumentsThatRead) {
  // Only the version: everything else empty.
  EXPECT_EQ(read_ok("version: 1\n"), (PolicyFile{1, "", {}, {}}));
  // Version 2 reads (the loader refuses it).
  EXPECT_EQ(read_ok("version: 2").version, 2u);

  // Block and flow style (JSON text too) read the same document.
  PolicyFile want{1, "developer", {{"exec", Action::Deny}, {"read-only", Action::Allow}}, {}};
  Rule r = rule("a", Action::Ask);
  r.tool = "*";
  r.tool_class = ToolClass::Exec;
  want.rules.push_back(r);
  EXPECT_EQ(read_ok("version: 1\npreset: developer\ndefaults:\n  exec: deny\n  read-only: allow\n"
                    "rules:\n  - id: a\n    action: ask\n    tool: '*'\n    class: exec\n"),
            want);
  EXPECT_EQ(read_ok(R"({"version": 1, "preset": "developer", "defaults": {"read-only": "allow", "exec": "deny"},
                       "rules": [{"id": "a", "action": "ask", "tool": "*", "class": "exec"}]})"),
            want);

  // Other keys are skipped with their values, at the top and in rules; a
  // later defaults entry replaces an earlier one.
  EXPECT_EQ(read_ok("version: 1\nextra: {deep: [1, {x: y}]}\n[complex, key]: 1\npreset: developer\n"
                    "defaults: {exec: allow, exec: deny, read-only: allow}\n"
                    "rules: [{id: a, action: ask, Tool: x, class: exec, tool: '*', notes: [1, 2]}]\n"),
            want);

  // Empty rules and defaults; optional rule fields given as null are absent;
  // a rule needs only its id; text fields take any scalar as written.
  PolicyFile sparse = read_ok(
      "version: 1\npreset:\ndefaults:\nrules:\n- id: 7\n  action: ~\n  tool: null\n  path:\n  class: ~\n"
      "  reason: keep\n- {id: '', server_digest: 1.50, data_label: yes}\n");
  ASSERT_EQ(sparse.rules.size(), 2u);
  Rule only_reason = rule("7", std::nullopt);
  only_reason.reason = "keep";
  EXPECT_EQ(sparse.rules[0], only_reason);
  Rule texts = rule("", std::nullopt);
  texts.server_digest = "1.50";
  texts.data_label = "yes";
  EXPECT_EQ(sparse.rules[1], texts);
  EXPECT_TRUE(sparse.defaults.empty());
  EXPECT_EQ(sparse.preset, "");
  EXPECT_EQ(read_ok("version: 1\nrules: []\ndefaults: {}\n"), (PolicyFile{1, "", {}, {}}));
}

// JSON text reads as a JSON reader reads it: the characters a YAML reader
// would fold into a blank or a line break, or refuse, stay what they are.
TEST(PolicyDocumentReader, JsonTextReadsAsJson) {
  const std::vector<std::string> texts = {
      "\xC2\x85",     "\xC2\x80",     "\xC2\x9F",     "\x7F",         "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xC2\xA0",
  };
  for (const std::string& t : texts) {
    const std::string tool = "a" + t + "b";
    const PolicyFile f = read_ok("\n {\"version\": 1, \"rules\": [{\"id\": \"r\\\"" + t +
                                 "\", \"action\": \"deny\", \"tool\": \"" + tool + "\"}]}");
    ASSERT_EQ(f.rules.size(), 1u);
    EXPECT_EQ(f.rules[0].tool, tool);
    EXPECT_EQ(f.rules[0].id, "r\"" + t);
  }
  // Escapes are JSON's own, and a document with none of these characters is
  // read unchanged.
  EXPECT_EQ(read_ok(R"({"version": 1, "preset": "a\u0085b\\u0085"})").preset,
            "a\xC2\x85"
            "b\\u0085");
}

TEST(PolicyDocumentReader, FaultsNameWhatIsWrongAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"version: 1\n---\nversion: 1\n",
       "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
      {"version: [1\n", "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
      {"preset: x\n", "missing field `version` at line 1 column 1"},
      {"version: 1\nversion: 1\n", "duplicate field `version` at line 2 column 1"},
      {"version: 1\nrules: []\nrules: []\n", "duplicate field `rules` at line 3 column 1"},
      {"version: -1\n", "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 10"},
      {"version: 4294967296\n",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column 10"},
      {"version: 99999999999999999999999\n",
       "invalid value: integer out of range, expected an unsigned 32-bit integer at line 1 column 10"},
      {"version: one\n", "invalid type: a string, expected an unsigned 32-bit integer at line 1 column 10"},
      {"version: '1'\n", "invalid type: a string, expected an unsigned 32-bit integer at line 1 column 10"},
      {"version: 1.0\n",
       "invalid type: a floating point number, expected an unsigned 32-bit integer at line 1 column 10"},
      {"- version: 1\n", "invalid type: a sequence, expected struct PolicyFile at line 1 column 1"},
      {"~\n", "invalid type: null, expected struct PolicyFile at line 1 column 1"},
      {"version: 1\nrules: {a: 1}\n", "invalid type: a mapping, expected a sequence of rules at line 2 column 8"},
      {"version: 1\nrules: [x]\n", "invalid type: a string, expected struct Rule at line 2 column 9"},
      {"version: 1\nrules:\n- action: deny\n", "missing field `id` at line 3 column 3"},
      {"version: 1\nrules: [{id: a, tool: x, tool: y}]\n", "duplicate field `tool` at line 2 column 26"},
      {"version: 1\nrules: [{id: a, id: b}]\n", "duplicate field `id` at line 2 column 17"},
      {"version: 1\nrules: [{id: a, tool: [x, y]}]\n",
       "invalid type: a sequence, expected a string at line 2 column 23"},
      {"version: 1\nrules: [{id: ~}]\n", "invalid type: null, expected a string at line 2 column 14"},
      {"version: 1\nrules: [{id: a, action: Deny}]\n",
       "unknown action `Deny`, expected one of `allow`, `deny`, `ask` at line 2 column 25"},
      {"version: 1\nrules: [{id: a, class: Read_Only}]\n",
       "unknown class `Read_Only`, expected one of `read_only`, `write`, `destructive`, `credential`, `network`, "
       "`exec`, `unknown` at line 2 column 24"},
      {"version: 1\nrules: [{id: a, class: read-only}]\n",
       "unknown class `read-only`, expected one of `read_only`, `write`, `destructive`, `credential`, `network`, "
       "`exec`, `unknown` at line 2 column 24"},
      {"version: 1\nrules: [{id: a, class: \"x\\ny\"}]\n",
       "unknown class `x\\ny`, expected one of `read_only`, `write`, `destructive`, `credential`, `network`, "
       "`exec`, `unknown` at line 2 column 24"},
      {"version: 1\ndefaults: [allow]\n",
       "invalid type: a sequence, expected a map from class names to actions at line 2 column 11"},
      {"version: 1\ndefaults: {exec: }\n",
       "invalid type: null, expected one of `allow`, `deny`, `ask` at line 2 column 18"},
      {"version: 1\ndefaults: {exec: yes}\n",
       "unknown action `yes`, expected one of `allow`, `deny`, `ask` at line 2 column 18"},
      {"version: 1\ndefaults: {[a]: allow}\n", "invalid type: a sequence, expected a string at line 2 column 12"},
      {"version: 1\npreset: {a: b}\n", "invalid type: a mapping, expected a string at line 2 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A policy path linked to a key file must not print the key: a value of the
// wrong kind is named by its kind only.
TEST(PolicyDocumentReader, WrongKindNeverQuotesTheValue) {
  const std::vector<std::string> secrets = {
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
      "-----END OPENSSH PRIVATE KEY-----\n",
      "AKIAIOSFODNN7EXAMPLE\n",
      "machine example.com login me password hunter2\n",
  };
  for (const auto& s : secrets) {
    const std::string e = read_error(s);
    EXPECT_EQ(e, "invalid type: a string, expected struct PolicyFile at line 1 column 1");
  }
  EXPECT_EQ(read_error("version: 1\nrules: [{id: a, tool: {key: hunter2}}]\n"),
            "invalid type: a mapping, expected a string at line 2 column 23");
}

TEST(PolicyDocumentReader, BoundedAgainstAliasBombsAndDeepNesting) {
  std::string bomb = "version: 1\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + p;
    bomb += "]\n";
  }
  EXPECT_EQ(read_error(bomb).substr(0, 33), "too many nodes (more than 250000)");
  EXPECT_EQ(read_error("version: 1\nrules: " + std::string(100'000, '[')),
            "recursion limit exceeded at line 2 column 135");
  std::string deep = "version: 1\nrules:\n";
  for (int i = 0; i < 100'000; ++i) deep += "- ";
  EXPECT_EQ(read_error(deep).substr(0, 24), "recursion limit exceeded");
}

// ---- writing ------------------------------------------------------------------

TEST(PolicyDocumentWriter, CompactJsonIsTheRevisionInput) {
  EXPECT_EQ(presets::observe().to_compact_json(),
            R"({"version":1,"preset":"observe","defaults":{"credential":"allow","destructive":"allow",)"
            R"("exec":"allow","network":"allow","read_only":"allow","unknown":"allow","write":"allow"},"rules":[]})");

  PolicyFile f{7, "p\"q", {{"z", Action::Deny}, {"a", Action::Ask}}, {}};
  Rule all = rule("r\\1", Action::Allow);
  all.reason = "why \xE2\x80\x94 tab\there";
  all.data_label = "l";
  all.server_digest = "d";
  all.executable = "e";
  all.domain = "dom";
  all.path = "p";
  all.tool_class = ToolClass::ReadOnly;
  all.server = "s";
  all.tool = "t";
  f.rules = {all, rule("none", std::nullopt)};
  const std::string compact =
      R"({"version":7,"preset":"p\"q","defaults":{"a":"ask","z":"deny"},"rules":[)"
      R"({"id":"r\\1","action":"allow","tool":"t","server":"s","class":"read_only","path":"p","domain":"dom",)"
      R"("executable":"e","server_digest":"d","data_label":"l","reason":"why )"
      "\xE2\x80\x94"
      R"( tab\there"},{"id":"none","action":null}]})";
  EXPECT_EQ(f.to_compact_json(), compact);
  EXPECT_EQ(f.to_pretty_json(),
            "{\n  \"version\": 7,\n  \"preset\": \"p\\\"q\",\n  \"defaults\": {\n    \"a\": \"ask\",\n"
            "    \"z\": \"deny\"\n  },\n  \"rules\": [\n    {\n      \"id\": \"r\\\\1\",\n"
            "      \"action\": \"allow\",\n      \"tool\": \"t\",\n      \"server\": \"s\",\n"
            "      \"class\": \"read_only\",\n      \"path\": \"p\",\n      \"domain\": \"dom\",\n"
            "      \"executable\": \"e\",\n      \"server_digest\": \"d\",\n      \"data_label\": \"l\",\n"
            "      \"reason\": \"why \xE2\x80\x94 tab\\there\"\n    },\n    {\n      \"id\": \"none\",\n"
            "      \"action\": null\n    }\n  ]\n}");
  EXPECT_EQ(PolicyFile{}.to_pretty_json(),
            "{\n  \"version\": 1,\n  \"preset\": \"\",\n  \"defaults\": {},\n  \"rules\": []\n}");
}

TEST(PolicyDocumentWriter, YamlLayout) {
  PolicyFile f{1, "", {{"exec", Action::Ask}}, {}};
  Rule r = rule("deny-ssh-keys", Action::Deny);
  r.path = "**/.ssh/**";
  r.reason = "keys: never";
  f.rules = {r, rule("bare", std::nullopt)};
  EXPECT_EQ(f.to_yaml(),
            "version: 1\npreset: \"\"\ndefaults:\n  exec: ask\nrules:\n- id: deny-ssh-keys\n  action: deny\n"
            "  path: \"**/.ssh/**\"\n  reason: \"keys: never\"\n- id: bare\n  action: null\n");
  EXPECT_EQ(PolicyFile{}.to_yaml(), "version: 1\npreset: \"\"\ndefaults: {}\nrules: []\n");
}

// Texts that need quoting in some reader, and texts that need none.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "*",
      "**/.ssh/**",
      "*.rs",
      "a: b",
      "a:",
      "key: value # c",
      "a #b",
      "#x",
      "yes",
      "no",
      "on",
      "off",
      "y",
      "n",
      "Y",
      "NO",
      "True",
      "FALSE",
      "null",
      "Null",
      "~",
      "",
      " ",
      " lead",
      "trail ",
      "1.0",
      "1e3",
      "1.5e-3",
      ".5",
      "1.",
      "0o7",
      "0777",
      "0x1F",
      "0b101",
      "1_000",
      "1:20",
      "190:20:30.15",
      "+1",
      "-1",
      ".inf",
      "-.Inf",
      ".NaN",
      "2001-12-14",
      "2001-12-14t21:59:43.10-05:00",
      "=",
      "<<",
      "-x",
      "- x",
      "?x",
      "? x",
      ":x",
      "%x",
      "@x",
      "`x",
      "!x",
      "&x",
      "|",
      ">",
      "[a]",
      "{a}",
      ",x",
      "'quoted'",
      "\"dq\"",
      "it's",
      "back\\slash",
      "tab\there",
      "line\nbreak",
      "cr\rlf",
      "nul\x01",
      "del\x7f",
      "nel\xC2\x85",
      "ls\xE2\x80\xA8",
      "bom\xEF\xBB\xBF",
      "nbsp\xC2\xA0x",
      "em \xE2\x80\x94 dash",
      "\xF0\x9F\x98\x80",
      "caf\xC3\xA9",
      "a#b",
      "a:b",
      "/home/u/.ssh/id_rsa",
      "~/notes",
      "../up",
      "deny-ssh-keys",
      "{a,b}",
      "[!x]*",
      "...",
      "---",
      "1.2.3",
  };
  return texts;
}

TEST(PolicyDocumentWriter, QuotesExactlyWhereAReaderNeedsIt) {
  const std::vector<std::string> plain = {
      "deny-ssh-keys",
      "SSH private key material must never enter agent context",
      "/home/u/.ssh/id_rsa",
      "~/notes",
      "a#b",
      "a:b",
      "caf\xC3\xA9",
      "em \xE2\x80\x94 dash",
      "it's",
      "back\\slash",
      "read-only",
      "locked-down",
      "x1.0",
      "yesno",
      "nulls",
      "1a",
      "a,b",
      "a[b]",
  };
  for (const auto& t : plain) EXPECT_FALSE(yaml_needs_quotes(t)) << t;
  const std::vector<std::string> quoted = {
      "*",    "a: b",  "a:",        "a #b",        "yes",
      "on",   "y",     "null",      "~",           "",
      " x",   "x ",    "1.0",       "1e3",         "0o7",
      "0777", "1_000", "1:20",      "2001-12-14",  "=",
      "<<",   "-x",    "tab\there", "nel\xC2\x85", "bom\xEF\xBB\xBF",
  };
  for (const auto& t : quoted) EXPECT_TRUE(yaml_needs_quotes(t)) << t;

  std::string out;
  write_yaml_scalar("q\"b\\\t\n\x01\x7f\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xC3\xA9", out);
  EXPECT_EQ(out, R"("q\"b\\\t\n\x01\x7F\N\L\P\uFEFF)"
                 "\xC3\xA9\"");
  out.clear();
  write_yaml_scalar("bad\xFF", out);  // no reader takes ill-formed UTF-8
  EXPECT_EQ(out, "bad\xEF\xBF\xBD");
}

// Documents with every field and awkward texts in every position, keys of
// defaults included (one longer than a reader takes as a plain key).
std::vector<PolicyFile> round_trip_documents() {
  std::vector<PolicyFile> docs = {presets::observe(), presets::developer(), presets::locked_down(), PolicyFile{}};
  const auto& texts = awkward_texts();
  PolicyFile awkward{1, "em \xE2\x80\x94 dash", {}, {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    awkward.defaults[texts[i]] = static_cast<Action::Value>(i % 3);
    Rule r = rule(texts[i], i % 4 == 3 ? std::nullopt : std::optional<Action>(static_cast<Action::Value>(i % 3)));
    const std::string& t = texts[(i + 1) % texts.size()];
    switch (i % 5) {
      case 0:
        r.tool = t;
        r.server = texts[i];
        break;
      case 1:
        r.path = t;
        r.tool_class = ToolClass::kAll[i % 7];
        break;
      case 2:
        r.domain = t;
        r.executable = texts[i];
        break;
      case 3:
        r.server_digest = t;
        r.data_label = texts[i];
        break;
      default: r.reason = t; break;
    }
    awkward.rules.push_back(std::move(r));
  }
  awkward.defaults[std::string(1500, 'k')] = Action::Deny;
  awkward.defaults["long: " + std::string(1500, 'q')] = Action::Allow;
  docs.push_back(std::move(awkward));
  return docs;
}

TEST(PolicyDocumentWriter, YamlReadsBackToTheSameDocument) {
  for (const PolicyFile& doc : round_trip_documents()) {
    const std::string yaml = doc.to_yaml();
    auto back = parse_policy_yaml(yaml);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << yaml;
    EXPECT_EQ(*back, doc) << yaml;
  }
}

// Debian's python3-yaml, a YAML 1.1 reader, reads each written document to
// the JSON form we write.
TEST(PolicyDocumentWriter, PythonYamlReadsTheSameDocument) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "python3 is not installed at " << python;
  {
    test::ChildProcess probe(python, {"-c", "import yaml"}, {});
    if (probe.wait_exit(std::chrono::seconds(30)) != 0) GTEST_SKIP() << "python3-yaml is not installed";
  }
  const auto docs = round_trip_documents();
  test::TempDir dir;
  std::vector<std::string> args = {"-c",
                                   "import json, sys, yaml\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    with open(p, encoding='utf-8') as f:\n"
                                   "        print(json.dumps(yaml.safe_load(f), ensure_ascii=False))\n"};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string path = dir.file("doc" + std::to_string(i) + ".yaml");
    std::ofstream(path, std::ios::binary) << docs[i].to_yaml();
    args.push_back(path);
  }
  test::ChildProcess child(python, args, {});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.err();
  std::istringstream lines(child.out());
  std::string line;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "no output for document " << i;
    auto python_json = json::parse(line);
    ASSERT_TRUE(python_json.has_value()) << line;
    auto ours = json::parse(docs[i].to_compact_json());
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*python_json, *ours) << docs[i].to_yaml() << "\npython: " << line;
  }
}

TEST(PolicyNames, ActionsAndClasses) {
  EXPECT_EQ(Action(Action::Allow).as_str(), "allow");
  EXPECT_EQ(Action(Action::Deny).as_str(), "deny");
  EXPECT_EQ(Action(Action::Ask).as_str(), "ask");
  EXPECT_EQ(Action::from_name("deny"), Action::Deny);
  EXPECT_EQ(Action::from_name("Deny"), std::nullopt);
  const char* names[] = {"read_only", "write", "destructive", "credential", "network", "exec", "unknown"};
  for (std::size_t i = 0; i < ToolClass::kAll.size(); ++i) {
    EXPECT_EQ(ToolClass(ToolClass::kAll[i]).as_str(), names[i]);
    EXPECT_EQ(ToolClass::from_name(names[i]), ToolClass::kAll[i]);
  }
  EXPECT_EQ(ToolClass::from_name("read-only"), std::nullopt);

  struct Case {
    std::string text;
    std::optional<ToolClass> want;
  };
  const std::vector<Case> cases = {
      {" Read-Only ", ToolClass::ReadOnly},
      {"READONLY", ToolClass::ReadOnly},
      {"read", ToolClass::ReadOnly},
      {"read_only", ToolClass::ReadOnly},
      {"\xE2\x80\x83"
       "Exec\n",
       ToolClass::Exec},
      {"NETWORK", ToolClass::Network},
      {"unknown", ToolClass::Unknown},
      {"ro", std::nullopt},
      {"", std::nullopt},
      {"read only", std::nullopt},
      {"writes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolClass::parse(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zentu::policy
