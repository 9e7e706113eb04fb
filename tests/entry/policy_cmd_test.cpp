// The `policy` command, run as the real binary in temporary workspace and
// state folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "policy/presets.hpp"
#include "policy/resolve.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zentu::test::ChildProcess;
using zentu::test::TempDir;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class PolicyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace);
    fs::create_directories(state);
  }

  Outcome run(std::vector<std::string> args) {
    const char* bin = std::getenv("ZENTU_BINARY");
    if (bin == nullptr) return {-1, "", "ZENTU_BINARY not set"};
    args.insert(args.begin(), "policy");
    ChildProcess p(bin, args, {{"ZENTU_STATE_DIR", state}, {"HOME", root.file("home")}}, workspace);
    const int code = p.wait_exit(std::chrono::seconds(60));
    return {code, p.out(), p.err()};
  }

  static void write(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  TempDir root{"zentu-policy-cmd"};
  std::string workspace = root.file("ws");
  std::string state = root.file("state");
  std::string ws_file = workspace + "/zentu-policy.yaml";
  std::string state_file = state + "/zentu-policy.yaml";
};

TEST_F(PolicyCommand, CheckWithTheBuiltInPreset) {
  Outcome r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "tool:     Bash\nclass:    exec\npolicy:   developer\ndecision: ASK\nrule:     default:exec\n"
            "evidence: no rule matched; class 'exec' defaults to ask\n");
  EXPECT_EQ(r.err, "");

  r = run({"check", "--tool", "Read", "--path", "/home/u/.ssh/id_rsa"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out,
            "tool:     Read\nclass:    read_only\npolicy:   developer\ndecision: DENY\nrule:     deny-ssh-keys\n"
            "evidence: path '/home/u/.ssh/id_rsa' matches '**/.ssh/**' \xE2\x80\x94 SSH private key material must "
            "never enter agent context\n");

  r = run({"check", "--json", "--tool", "Write"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"allow\",\n  \"class\": \"write\",\n  \"evidence\": \"no rule matched; class 'write' "
            "defaults to allow\",\n  \"preset\": \"developer\",\n  \"rule_id\": \"default:write\",\n  \"tool\": "
            "\"Write\"\n}\n");

  r = run({"check", "--tool", "fetch_page", "--json", "--label", "untrusted_web", "--label", "sensitive_read"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("\"rule_id\": \"trifecta-network-after-sensitive-read\""), std::string::npos) << r.out;

  // An unreadable --class is no error: the name decides.
  Outcome nonsense = run({"check", "--tool", "x", "--class", "nonsense"});
  Outcome plain = run({"check", "--tool", "x"});
  EXPECT_EQ(nonsense.out, plain.out);
  EXPECT_EQ(nonsense.code, plain.code);
  r = run({"check", "--tool", "x", "--class", " Read-Only "});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("class:    read_only\n"), std::string::npos);
}

TEST_F(PolicyCommand, CheckBuildsTheCallFromItsOptions) {
  write(ws_file,
        "version: 1\nrules:\n"
        "- {id: host, action: deny, domain: host-a}\n"
        "- {id: empty-host, action: deny, domain: ''}\n"
        "- {id: label-b, action: deny, data_label: b}\n"
        "- {id: path-p, action: deny, path: p}\n"
        "- {id: exe, action: deny, executable: /bin/rm}\n"
        "- {id: srv, action: deny, server: corp, server_digest: 'sha256:1'}\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {{"--url", "https://host-a:8443/x"}, 2, "host"},
      {{"--url", "https://user@host-a/x"}, 2, "host"},  // the host as the tool path reads it
      {{"--url", "host-a/y"}, 2, "host"},
      {{"--url", ":9"}, 2, "empty-host"},
      {{"--url", "https://host-b"}, 0, "default:read_only"},
      {{"--label", "a", "--label", "b"}, 2, "label-b"},
      {{"--label", "a"}, 0, "default:read_only"},
      {{"--path", "p", "--path", "q"}, 2, "path-p"},
      {{"--path", "q", "--path", "p"}, 0, "default:read_only"},
      {{"--exec", "/bin/rm"}, 2, "exe"},
      {{"--server", "corp", "--server-digest", "sha256:1"}, 2, "srv"},
      {{"--server", "corp"}, 0, "default:read_only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"check", "--tool", "read_thing"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("rule:     " + c.rule + "\n"), std::string::npos) << c.args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find("policy:   developer+workspace\n"), std::string::npos);
  }
}

TEST_F(PolicyCommand, UsageAndRequiredTool) {
  const std::string usage =
      "usage:\n  zentu-proxy policy init [--preset observe|developer|locked-down] [--path <file>]\n"
      "  zentu-proxy policy show [--json]\n"
      "  zentu-proxy policy check --tool <name> [--server s] [--class c] [--path p] [--url u] [--exec e] "
      "[--label l] [--json]\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"list"}, {"--json"}, {"Check"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  // Checked before anything is loaded: a broken policy does not hide it.
  write(ws_file, "not: [a policy");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check"}, {"check", "--tool"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "policy check: --tool <name> is required\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PolicyCommand, BrokenPolicyFiles) {
  struct Case {
    std::string text;
    std::string error;  // after "policy check: "; {ws} is the file's path
  };
  const std::vector<Case> cases = {
      {"version: 1\npath: \xC3\x28\n", "read {ws}: stream did not contain valid UTF-8"},
      {"version: 1\nrules: [\n",
       "parse {ws}: did not find expected node content while parsing a flow node at "
       "line 3 column 1"},
      {"version: 2\n", "{ws}: unsupported policy version 2 (expected 1)"},
      {"version: 1\nrules: [{id: lazy, tool: x}]\n", "rule 'lazy' is missing an action (allow|deny|ask)"},
      {"version: 1\nrules: [{id: g, action: deny, path: '[a-'}]\n",
       "rule 'g': invalid glob '[a-': error parsing glob '[a-': unclosed character class; missing ']'"},
  };
  for (const auto& c : cases) {
    write(ws_file, c.text);
    std::string want = c.error;
    if (auto p = want.find("{ws}"); p != std::string::npos) want.replace(p, 4, ws_file);
    Outcome r = run({"check", "--tool", "Bash"});
    EXPECT_EQ(r.code, 1) << c.text;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "policy check: " + want + "\n");
    // show reads the file but compiles nothing: only reader faults fail it.
    Outcome s = run({"show"});
    if (c.error.starts_with("rule ")) {
      EXPECT_EQ(s.code, 0);
    } else {
      EXPECT_EQ(s.code, 1);
      EXPECT_EQ(s.err, "policy show failed: " + want + "\n");
      EXPECT_EQ(s.out, "");
    }
  }

  // A workspace policy linked to a key file: refused without the key.
  const std::string key = root.file("id_rsa");
  write(key,
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
        "-----END OPENSSH PRIVATE KEY-----\n");
  fs::remove(ws_file);
  fs::create_symlink(key, ws_file);
  Outcome r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "policy check: parse " + ws_file +
                       ": invalid type: a string, expected struct PolicyFile at line 1 column 1\n");

  // Hostile files are refused quickly and without a crash.
  std::string bomb = "version: 1\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  fs::remove(ws_file);
  write(ws_file, bomb);
  r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("policy check: parse " + ws_file + ": too many nodes")) << r.err;
  write(ws_file, "version: 1\nrules: " + std::string(100'000, '['));
  r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("policy check: parse " + ws_file + ": recursion limit exceeded")) << r.err;
}

TEST_F(PolicyCommand, InitWritesEachPresetAndNeverOverwrites) {
  struct Case {
    std::string preset;  // empty: no --preset
    std::string shown;
    zentu::policy::PolicyFile want;
  };
  const std::vector<Case> cases = {
      {"", "developer", zentu::policy::presets::developer()},
      {"observe", "observe", zentu::policy::presets::observe()},
      {"developer", "developer", zentu::policy::presets::developer()},
      {"locked-down", "locked-down", zentu::policy::presets::locked_down()},
      {"locked_down", "locked_down", zentu::policy::presets::locked_down()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "p" + std::to_string(n++) + ".yaml";
    std::vector<std::string> args = {"init", "--path", name};
    if (!c.preset.empty()) args.insert(args.end(), {"--preset", c.preset});
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + name + " (preset: " + c.shown + ")\n");
    const std::string path = workspace + "/" + name;
    const std::string text = read(path);
    EXPECT_TRUE(text.starts_with("# zentu-policy.yaml \xE2\x80\x94 deny-first agent action policy (preset: " + c.shown +
                                 ")\n# Precedence: deny > ask > allow > per-class defaults. Docs: "
                                 "docs/security/THREAT-MODEL.md\nversion: 1\n"))
        << text;
    auto back = zentu::policy::parse_policy_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.want);
  }

  // The default target is zentu-policy.yaml of the working folder.
  Outcome r = run({"init"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "wrote zentu-policy.yaml (preset: developer)\n");
  const std::string before = read(ws_file);

  // Anything at the target stays as it was: a file, a folder, a link (also
  // one that points nowhere, which is not written through).
  fs::create_directories(workspace + "/dir");
  fs::create_symlink(root.file("nowhere"), workspace + "/dangling");
  for (const std::string& target : {std::string("zentu-policy.yaml"), std::string("dir"), std::string("dangling")}) {
    r = run({"init", "--path", target, "--preset", "observe"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, target + " already exists \xE2\x80\x94 refusing to overwrite\n");
  }
  EXPECT_EQ(read(ws_file), before);
  EXPECT_FALSE(fs::exists(root.file("nowhere")));
  EXPECT_TRUE(fs::is_empty(workspace + "/dir"));

  r = run({"init", "--preset", "strict", "--path", "new.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "unknown preset 'strict' (observe | developer | locked-down)\n");
  EXPECT_FALSE(fs::exists(workspace + "/new.yaml"));

  r = run({"init", "--path", "missing-folder/x.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "write missing-folder/x.yaml: No such file or directory\n");
}

TEST_F(PolicyCommand, ShowPrintsTheEffectivePolicy) {
  Outcome r = run({"show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "# effective policy: built-in 'developer' preset (no policy file found)\n");
  EXPECT_EQ(r.out, zentu::policy::presets::developer().to_yaml());

  r = run({"show", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, zentu::policy::presets::developer().to_pretty_json() + "\n");

  write(state_file, "version: 1\npreset: corp\ndefaults: {exec: deny}\n");
  write(ws_file, "version: 1\nrules: [{id: w, action: ask, tool: '*x'}]\n");
  r = run({"show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "# effective policy (layered):\n#   " + state_file + "\n#   " + ws_file + "\n");
  EXPECT_EQ(r.out,
            "version: 1\npreset: corp+workspace\ndefaults:\n  exec: deny\nrules:\n- id: w\n  action: ask\n"
            "  tool: \"*x\"\n");
  r = run({"show", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"version\": 1,\n  \"preset\": \"corp+workspace\",\n  \"defaults\": {\n    \"exec\": \"deny\"\n"
            "  },\n  \"rules\": [\n    {\n      \"id\": \"w\",\n      \"action\": \"ask\",\n      \"tool\": \"*x\"\n"
            "    }\n  ]\n}\n");
}

// The agent can write the workspace file; nothing it writes there loosens
// what the command reports.
TEST_F(PolicyCommand, WorkspaceFileMayOnlyTighten) {
  write(ws_file,
        "version: 1\npreset: observe\ndefaults: {exec: allow}\nrules: [{id: yes, action: allow, tool: "
        "'*'}]\n");
  Outcome r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "tool:     Bash\nclass:    exec\npolicy:   developer+workspace\ndecision: ASK\nrule:     default:exec\n"
            "evidence: no rule matched; class 'exec' defaults to ask\n");

  write(state_file, "version: 1\npreset: locked-down\ndefaults: {exec: deny}\n");
  write(ws_file, "version: 1\nrules: [{id: ask-exec, action: ask, class: exec}]\n");
  r = run({"check", "--tool", "Bash"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("rule:     default:exec\n"), std::string::npos) << r.out;

  write(ws_file, "version: 1\ndefaults: {write: deny}\n");
  fs::remove(state_file);
  r = run({"check", "--tool", "write_file"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("evidence: no rule matched; class 'write' defaults to deny\n"), std::string::npos) << r.out;
}

// Calls that reach what a deny rule names by another spelling of it, each
// beside a neighbour that keeps its decision.
TEST_F(PolicyCommand, CheckReadsHostsAndPathsAsTheToolWould) {
  write(ws_file,
        "version: 1\nrules:\n"
        "- {id: evil, action: deny, domain: evil.example.com}\n"
        "- {id: root-keys, action: deny, path: '/root/.ssh/**'}\n"
        "- {id: deep, action: deny, path: '/x/**/**/y'}\n");
  const std::string home = root.file("home");
  struct Case {
    std::vector<std::string> args;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {{"--url", "https://EVIL.example.com/x"}, "evil"},
      {{"--url", "https://evil.example.com./x"}, "evil"},
      {{"--url", "HTTPS://evil.example.com/x"}, "evil"},
      {{"--url", "https://evil.example.com\\@good.com/x"}, "evil"},
      {{"--url", "https://good.com/x"}, "default:read_only"},
      {{"--path", "file:///root/.ssh/id_rsa"}, "root-keys"},
      {{"--path", "/tmp/../root/.ssh/id_rsa"}, "root-keys"},
      {{"--path", ".ssh/id_rsa"}, "deny-ssh-keys"},
      {{"--path", "~/.ssh"}, "deny-ssh-keys"},
      {{"--path", home + "/.aws"}, "deny-aws-credentials"},
      {{"--path", "~"}, "default:read_only"},
      {{"--path", "/x/y/z.pem"}, "default:read_only"},
      {{"--path", "/x/y"}, "deep"},
      {{"--path", "README.md"}, "default:read_only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"check", "--tool", "read_thing"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_NE(r.out.find("rule:     " + c.rule + "\n"), std::string::npos) << c.args[1] << "\n" << r.out << r.err;
  }
  // A relative path is read in the command's own directory.
  fs::create_directories(workspace + "/root");
  write(ws_file, "version: 1\nrules: [{id: here, action: deny, path: '" + workspace + "/root/.ssh/**'}]\n");
  Outcome r = run({"check", "--tool", "read_thing", "--path", "root/.ssh/id_rsa"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("rule:     here\n"), std::string::npos) << r.out;
}

// The guard's own files are asked about under every preset but observe and
// refused under locked-down, whatever the workspace file says.
TEST_F(PolicyCommand, CheckGuardsTheGuardsOwnFiles) {
  const std::string home = root.file("home");
  struct Case {
    std::string state_policy;  // empty: no state file
    std::string ws_policy;
    std::string path;
    int code;
  };
  const std::string allow_all = "version: 1\npreset: observe\nrules: [{id: all, action: allow, tool: '*'}]\n";
  const std::vector<Case> cases = {
      {"", "", state + "/zentu-policy.yaml", 1},
      {"", allow_all, state + "/zentu-policy.yaml", 1},
      {"", allow_all, state + "/trust.json", 1},
      {"", allow_all, home + "/.claude/settings.json", 1},
      {"", allow_all, "~/.claude/settings.json", 1},
      {"", allow_all, ".claude/settings.local.json", 1},
      {"", allow_all, ".claude/settings.json", 1},
      {"", "", "./notes.md", 0},
      {"version: 1\npreset: locked-down\ndefaults: {write: allow}\n", allow_all, state + "/pins.json", 2},
      {"version: 1\npreset: locked-down\ndefaults: {write: allow}\n", "", "./notes.md", 0},
      {"", "version: 1\npreset: locked-down\n", state + "/zentu-policy.yaml", 2},
      {"version: 1\npreset: observe\ndefaults: {write: allow}\n", "", state + "/zentu-policy.yaml", 0},
  };
  for (const auto& c : cases) {
    fs::remove(state_file);
    fs::remove(ws_file);
    if (!c.state_policy.empty()) write(state_file, c.state_policy);
    if (!c.ws_policy.empty()) write(ws_file, c.ws_policy);
    Outcome r = run({"check", "--tool", "Write", "--class", "write", "--path", c.path});
    EXPECT_EQ(r.code, c.code) << c.path << "\n" << r.out << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.out.find("rule:     builtin:guard-own-files\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("is a file of the guard itself"), std::string::npos) << r.out;
    }
  }
  // An exec call that names the file is a write to it.
  fs::remove(state_file);
  Outcome r = run({"check", "--tool", "Bash", "--path", state + "/zentu-policy.yaml"});
  EXPECT_NE(r.out.find("rule:     builtin:guard-own-files\n"), std::string::npos) << r.out;
}

// An empty or relative state directory never makes the workspace file its own
// floor.
TEST_F(PolicyCommand, TheWorkspaceFileIsNeverItsOwnFloor) {
  write(ws_file, "version: 1\ndefaults: {exec: allow}\n");
  for (const std::string& dir : std::vector<std::string>{"", ".", workspace}) {
    const char* bin = std::getenv("ZENTU_BINARY");
    ASSERT_NE(bin, nullptr);
    ChildProcess p(bin, {"policy", "check", "--tool", "Bash"}, {{"ZENTU_STATE_DIR", dir}, {"HOME", root.file("home")}},
                   workspace);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1) << "'" << dir << "'\n" << p.out() << p.err();
    EXPECT_NE(p.out().find("decision: ASK\n"), std::string::npos) << p.out();
  }
}

// A policy that would cost minutes to compile is refused at once, with a
// clear error: one 1000-byte glob aliased into 13,000 rules.
TEST_F(PolicyCommand, APolicyOverItsBoundsIsRefused) {
  std::string glob;
  while (glob.size() + 2 < 1000) glob += "a*";
  std::string yaml = "version: 1\nglob: &g '" + glob + "'\nrules:\n";
  for (int i = 0; i < 13'000; ++i)
    yaml += "- {id: rule-number-" + std::to_string(i) + ", action: deny, path: *g, tool: *g}\n";
  write(ws_file, yaml);
  Outcome r = run({"check", "--tool", "Read"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "policy check: parse " + ws_file + ": policy too large: 13000 rules (at most 1000) at line 4 column 1\n");

  // The bound holds for the layered policy too.
  yaml = "version: 1\nrules:\n";
  for (int i = 0; i < 1000; ++i)
    yaml += "- {id: r" + std::to_string(i) + ", action: deny, tool: t" + std::to_string(i) + "}\n";
  write(ws_file, yaml);
  r = run({"check", "--tool", "Read"});
  EXPECT_EQ(r.err, "policy check: policy too large: 1006 rules (at most 1000)\n");

  yaml = "version: 1\nglob: &g '" + glob + "'\nrules:\n";
  for (int i = 0; i < 200; ++i) yaml += "- {id: r" + std::to_string(i) + ", action: deny, path: *g}\n";
  write(ws_file, yaml);
  r = run({"check", "--tool", "Read"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "policy check: policy too large: its globs hold more than 131072 bytes\n");
}

// What `policy show` prints is what `policy check` decides by: the label
// from the resolution and the floor's class defaults.
TEST_F(PolicyCommand, ShowAgreesWithCheck) {
  write(ws_file, "version: 1\npreset: observe\ndefaults: {exec: allow, write: deny}\n");
  Outcome shown = run({"show", "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto doc = zentu::json::parse(shown.out);
  ASSERT_TRUE(doc) << shown.out;
  EXPECT_EQ((*doc)["preset"], "developer+workspace");
  EXPECT_EQ((*doc)["defaults"]["exec"], "ask");
  EXPECT_EQ((*doc)["defaults"]["write"], "deny");
  for (const char* tool : {"Bash", "Write", "Read"}) {
    Outcome r = run({"check", "--json", "--tool", tool});
    auto d = zentu::json::parse(r.out);
    ASSERT_TRUE(d) << r.out;
    EXPECT_EQ((*d)["preset"], "developer+workspace");
    EXPECT_EQ((*doc)["defaults"][(*d)["class"].get<std::string>()], (*d)["action"]) << tool;
  }
}

// A value echoed by `policy check` cannot print a line of its own.
TEST_F(PolicyCommand, CheckEscapesControlCharactersItEchoes) {
  Outcome r = run({"check", "--tool", "x\ndecision: ALLOW\r\x1b[2K\xC2\x85y", "--class", "exec"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "tool:     x\\ndecision: ALLOW\\r\\x1B[2K\\u0085y\nclass:    exec\npolicy:   developer\ndecision: ASK\n"
            "rule:     default:exec\nevidence: no rule matched; class 'exec' defaults to ask\n");
  // The JSON form escapes them as JSON does.
  r = run({"check", "--json", "--tool", "x\ny"});
  auto d = zentu::json::parse(r.out);
  ASSERT_TRUE(d) << r.out;
  EXPECT_EQ((*d)["tool"], "x\ny");
}

// JSON text in a policy file reads as JSON reads it: a raw U+0085 in a tool
// name is that character.
TEST_F(PolicyCommand, JsonPolicyTextReadsAsJson) {
  const std::string tool = "get\xC2\x85note";
  write(ws_file,
        "{\"version\": 1, \"rules\": [{\"id\": \"nel\", \"action\": \"deny\", \"tool\": \"" + tool + "\"}]}\n");
  Outcome shown = run({"show", "--json"});
  auto doc = zentu::json::parse(shown.out);
  ASSERT_TRUE(doc) << shown.out << shown.err;
  EXPECT_EQ((*doc)["rules"][0]["tool"], tool);
  EXPECT_EQ(run({"check", "--tool", tool}).code, 2);
  EXPECT_EQ(run({"check", "--tool", "get note"}).code, 0);
  EXPECT_EQ(run({"check", "--tool", "get\nnote"}).code, 0);
}

}  // namespace
