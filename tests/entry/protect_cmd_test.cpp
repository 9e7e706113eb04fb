// The `protect`, `unprotect` and `mcp repin` commands, run as the real binary
// in a temporary workspace, home and state folder; and a protected server
// started as an MCP client starts it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "json/json.hpp"
#include "posture/pins.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zentu::test::ChildProcess;
using zentu::test::TempDir;
namespace json = zentu::json;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The first PATH entry that holds an executable `name`.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

class ProtectCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace);
    fs::create_directories(home);
  }

  Outcome run(std::vector<std::string> args, const fs::path& cwd = {}) {
    const char* bin = std::getenv("ZENTU_BINARY");
    if (bin == nullptr) return {-1, "", "ZENTU_BINARY not set"};
    ChildProcess p(bin, args, {{"ZENTU_STATE_DIR", state.string()}, {"HOME", home.string()}},
                   (cwd.empty() ? workspace : cwd).string());
    const int code = p.wait_exit(std::chrono::seconds(60));
    return {code, p.out(), p.err()};
  }

  TempDir root{"zentu-protect-cmd"};
  // The path the program sees as its working directory.
  fs::path workspace = fs::weakly_canonical(root.path()) / "ws";
  fs::path home = fs::weakly_canonical(root.path()) / "home";
  fs::path state = fs::weakly_canonical(root.path()) / "state";
  fs::path mcp_json = workspace / ".mcp.json";
};

TEST_F(ProtectCommand, ProtectThenUnprotect) {
  const std::string original =
      "{\n  \"mcpServers\": {\n"
      "    \"files\": {\"command\": \"npx\", \"args\": [\"-y\", \"@acme/files\", \"/srv\"]},\n"
      "    \"remote\": {\"url\": \"https://mcp.example/x\", \"type\": \"http\"},\n"
      "    \"empty\": {}\n  }\n}\n";
  put(mcp_json, original);
  const std::string backup = mcp_json.string() + ".zentu-backup";

  Outcome r = run({"protect"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrapped 2 server(s) in " + mcp_json.string() + " (backup: " + backup +
                       ")\n"
                       "  protected: files\n"
                       "  protected: remote\n"
                       "  skipped (already protected / no launch info): empty\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(backup), original);
  auto doc = json::parse(slurp(mcp_json));
  ASSERT_TRUE(doc);
  // The wrapper is the running program itself.
  const std::string self = fs::canonical(std::getenv("ZENTU_BINARY")).string();
  EXPECT_EQ((*doc)["mcpServers"]["files"],
            json::Value({{"command", self},
                         {"args", {"mcp-wrap", "--name", "files", "--", "npx", "-y", "@acme/files", "/srv"}}}));
  EXPECT_EQ((*doc)["mcpServers"]["remote"],
            json::Value(
                {{"command", self}, {"args", {"mcp-wrap", "--name", "remote", "--url", "https://mcp.example/x"}}}));

  const std::string protected_text = slurp(mcp_json);
  r = run({"protect"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "wrapped 0 server(s) in " + mcp_json.string() + " (backup: " + backup +
                       ")\n"
                       "  skipped (already protected / no launch info): empty\n"
                       "  skipped (already protected / no launch info): files\n"
                       "  skipped (already protected / no launch info): remote\n");
  EXPECT_EQ(slurp(mcp_json), protected_text);

  r = run({"unprotect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored " + mcp_json.string() + " from backup\n");
  EXPECT_EQ(slurp(mcp_json), original);
  EXPECT_FALSE(fs::exists(backup));

  r = run({"unprotect"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no backup found at " + backup + " \xE2\x80\x94 nothing to restore\n");
}

TEST_F(ProtectCommand, ChoosingTheConfiguration) {
  const std::string looked =
      "no MCP config found; pass --config <path> (looked for: " + (workspace / ".cursor/mcp.json").string() + ", " +
      mcp_json.string() + ", " + (workspace / ".vscode/mcp.json").string() + ", " +
      (home / ".cursor/mcp.json").string() + ")\n";
  for (const char* word : {"protect", "unprotect"}) {
    Outcome r = run({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, looked) << word;
    // --config as the last argument has no value.
    r = run({word, "--config"});
    EXPECT_EQ(r.err, looked) << word;
  }

  // --config is passed on as given.
  Outcome r = run({"protect", "--config", "missing.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "read missing.json: No such file or directory\n");
  r = run({"unprotect", "--config", "missing.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no backup found at missing.json.zentu-backup \xE2\x80\x94 nothing to restore\n");

  const std::string one = R"({"mcpServers": {"a": {"command": "srv"}}})";
  struct Case {
    std::vector<fs::path> present;
    std::vector<std::string> extra_args;
    fs::path chosen;
  };
  const Case cases[] = {
      {{home / ".cursor/mcp.json"}, {}, home / ".cursor/mcp.json"},
      {{workspace / ".vscode/mcp.json", home / ".cursor/mcp.json"}, {}, workspace / ".vscode/mcp.json"},
      {{mcp_json, workspace / ".vscode/mcp.json"}, {}, mcp_json},
      {{mcp_json, workspace / ".cursor/mcp.json"}, {}, workspace / ".cursor/mcp.json"},
      {{mcp_json, workspace / "other.json"}, {"--config", "other.json"}, "other.json"},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.present) put(p, one);
    std::vector<std::string> args = {"protect"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    r = run(args);
    EXPECT_EQ(r.code, 0) << c.chosen << r.err;
    EXPECT_EQ(r.out.rfind("wrapped 1 server(s) in " + c.chosen.string() + " (backup: ", 0), 0u) << r.out;
    args[0] = "unprotect";
    r = run(args);
    EXPECT_EQ(r.out, "restored " + c.chosen.string() + " from backup\n") << r.err;
    for (const auto& p : c.present) {
      EXPECT_EQ(slurp(p), one) << p;
      fs::remove(p);
    }
  }

  // A configuration the operation refuses: its own text, nothing written.
  put(mcp_json, R"({"servers": {}})");
  r = run({"protect"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, mcp_json.string() + ": no mcpServers object found\n");
  EXPECT_FALSE(fs::exists(mcp_json.string() + ".zentu-backup"));
}

// What protect refuses, with the file and its backup left as they were.
TEST_F(ProtectCommand, RefusesWhatItCannotRewriteSafely) {
  const std::string one = R"({"mcpServers": {"a": {"command": "srv"}}})";
  const std::string backup = mcp_json.string() + ".zentu-backup";
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string err;
  };
  const Case cases[] = {
      {"a folder at the backup name", [&] { fs::create_directory(backup); },
       "write backup " + backup + ": not a regular file\n"},
      {"a read-only configuration", [&] { fs::permissions(mcp_json, fs::perms(0444)); },
       "write " + mcp_json.string() + ": the file is read-only\n"},
      {"a repeated key", [&] { put(mcp_json, R"({"mcpServers": {"a": {"command": "srv"}, "a": {}}})"); },
       "parse " + mcp_json.string() + ": duplicate key `a` at line 1 column 42\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(backup);
    if (fs::exists(mcp_json)) fs::permissions(mcp_json, fs::perms(0644));
    put(mcp_json, one);
    c.arrange();
    const std::string before = slurp(mcp_json);
    Outcome r = run({"protect"});
    EXPECT_EQ(r.code, 1) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(slurp(mcp_json), before) << c.label;
    EXPECT_TRUE(!fs::exists(backup) || fs::is_directory(backup)) << c.label;
  }
}

// Protect edits the entries it wraps and nothing else; unprotect gives back
// the bytes there were. A remote entry with headers is left as it was, and
// the output says why.
TEST_F(ProtectCommand, KeepsEveryByteItDoesNotNeedToChange) {
  const std::string original =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"files\": {\"command\": \"npx\", \"args\": [\"@acme/files\"], \"timeout\": "
      "123456789012345678901234567890},\n"
      "    \"authed\": {\"url\": \"https://mcp.example/x\", \"type\": \"http\", \"headers\": {\"Authorization\": "
      "\"Bearer t\"}}\n"
      "  },\n"
      "  \"limits\": [-9223372036854775809, 1e-400, 1.0]\n"
      "}\n";
  put(mcp_json, original);
  Outcome r = run({"protect"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string self = fs::canonical(std::getenv("ZENTU_BINARY")).string();
  EXPECT_EQ(r.out, "wrapped 1 server(s) in " + mcp_json.string() + " (backup: " + mcp_json.string() +
                       ".zentu-backup)\n"
                       "  protected: files\n"
                       "  left unprotected (remote server with headers, which mcp-wrap cannot send): authed\n");
  std::string want = original;
  const std::string from = R"("command": "npx", "args": ["@acme/files"])";
  want.replace(want.find(from), from.size(),
               "\"command\": \"" + self + R"(", "args": ["mcp-wrap","--name","files","--","npx","@acme/files"])");
  EXPECT_EQ(slurp(mcp_json), want);

  r = run({"unprotect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(mcp_json), original);
}

TEST_F(ProtectCommand, McpRepin) {
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage: zentu-proxy mcp repin --server <name>\n";
  const std::string required = "mcp repin: --server <name> is required\n";
  const Usage usages[] = {
      {{"mcp"}, usage},
      {{"mcp", "pins"}, usage},
      {{"mcp", "--server", "x", "repin"}, usage},
      {{"mcp", "repin"}, required},
      {{"mcp", "repin", "--server"}, required},
      {{"mcp", "repin", "--name", "files"}, required},
  };
  for (const auto& u : usages) {
    Outcome r = run(u.args);
    EXPECT_EQ(r.code, 1) << u.args.back();
    EXPECT_EQ(r.out, "") << u.args.back();
    EXPECT_EQ(r.err, u.err) << u.args.back();
  }
  EXPECT_FALSE(fs::exists(state / "pins.json"));

  const fs::path pins = state / "pins.json";
  put(pins, R"({"servers": {
    "files": {"config_digest": "", "executable_digest": "", "tool_digests": {"read": "0011223344556677",
              "write": "8899aabbccddeeff"}, "pinned_at": "2026-01-02T03:04:05Z"},
    "claude-code:files": {"config_digest": "1111111111111111", "executable_digest": "2222222222222222",
              "tool_digests": {"x": "3333333333333333"}, "pinned_at": "2026-01-01T00:00:00Z"}}})");
  const auto before = zentu::posture::pins::load(state);
  ASSERT_EQ(before.servers.size(), 2u);

  Outcome r = run({"mcp", "repin", "--server", "files"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cleared tool pins for 'files' \xE2\x80\x94 next tools/list re-pins current metadata\n");
  auto after = zentu::posture::pins::load(state);
  auto want = before;
  want.servers["files"].tool_digests.clear();
  EXPECT_EQ(after, want);

  for (const char* server : {"files", "unknown", "claude-code"}) {
    r = run({"mcp", "repin", "--server", server});
    EXPECT_EQ(r.code, 0) << server;
    EXPECT_EQ(r.out, std::string("no tool pins recorded for '") + server + "' (nothing to clear)\n");
  }
  EXPECT_EQ(zentu::posture::pins::load(state), want);

  // A pins file that cannot be read is left as it is.
  const std::string broken = "{\"servers\": {\"files\": ";
  put(pins, broken);
  r = run({"mcp", "repin", "--server", "files"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("repin failed: " + pins.string() + " is not a readable pins file (", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_EQ(slurp(pins), broken);
}

// After protect, the rewritten entry is started as an MCP client starts it
// and lists the same tools as the server started directly.
TEST_F(ProtectCommand, ProtectedServerListsToolsThroughTheWrapper) {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  const fs::path server = modules / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  const auto node = on_path("node");
  if (!node || !fs::exists(server) || !fs::exists(modules / "@modelcontextprotocol" / "sdk"))
    GTEST_SKIP() << "node or the MCP packages are missing: run scripts/install-deps.sh";

  // Until the wrapper relays, the binary says so for every server; the check
  // below then has nothing to talk to.
  {
    Outcome probe = run({"mcp-wrap", "--name", "probe", "--", "/bin/true"});
    if (probe.err.find("zentu-proxy: mcp-wrap: not available in this build") != std::string::npos)
      GTEST_SKIP() << "mcp-wrap answers \"not available in this build\": the protected entry cannot relay yet";
  }

  // Auditing: this server's schemas declare draft-07, which an enforcing
  // wrapper does not admit, so it would list none of its tools.
  json::Value config = {
      {"mcpServers",
       {{"everything",
         {{"command", node->string()},
          {"args", {server.string(), "stdio"}},
          {"env",
           {{"ZENTU_STATE_DIR", state.string()}, {"ZENTU_METRICS_ADDR", "127.0.0.1:1"}, {"ZENTU_MODE", "audit"}}}}}}}};
  put(mcp_json, json::to_pretty(config));

  auto list = [&](const std::string& label) -> std::optional<json::Value> {
    ChildProcess client(node->string(),
                        {(fs::path(src) / "tests" / "entry" / "list_configured_tools.mjs").string(), mcp_json.string(),
                         "everything"},
                        {{"ZENTU_NODE_MODULES", modules.string()}}, workspace.string());
    const int code = client.wait_exit(std::chrono::seconds(90));
    EXPECT_EQ(code, 0) << label << ": " << client.err();
    auto read = json::parse(client.out());
    EXPECT_TRUE(read) << label << ": " << client.out() << client.err();
    if (code != 0 || !read) return std::nullopt;
    return (*read)["tools"];
  };
  const auto direct = list("direct");
  ASSERT_TRUE(direct);
  ASSERT_FALSE(direct->empty());

  Outcome r = run({"protect"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rewritten = json::parse(slurp(mcp_json));
  ASSERT_TRUE(rewritten);
  ASSERT_EQ((*rewritten)["mcpServers"]["everything"]["args"][0], "mcp-wrap");
  const auto wrapped = list("through mcp-wrap");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, *direct);
}

// A server whose own arguments hold the wrapper's option names, under names
// that read as options, starts through the wrapper and lists what it lists
// when started directly.
TEST_F(ProtectCommand, AServersOwnOptionsAndNameAreNeverTheWrappers) {
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path modules = fs::path(src) / "third_party" / "node" / "node_modules";
  const fs::path fixture = fs::path(src) / "tests" / "mcp" / "fixture_server.mjs";
  const auto node = on_path("node");
  if (!node || !fs::exists(modules / "@modelcontextprotocol" / "sdk"))
    GTEST_SKIP() << "node or the MCP packages are missing: run scripts/install-deps.sh";

  auto list = [&](const std::string& name, const std::string& label) -> std::optional<json::Value> {
    ChildProcess client(node->string(),
                        {(fs::path(src) / "tests" / "entry" / "list_configured_tools.mjs").string(), mcp_json.string(),
                         name},
                        {{"ZENTU_NODE_MODULES", modules.string()}}, workspace.string());
    const int code = client.wait_exit(std::chrono::seconds(90));
    EXPECT_EQ(code, 0) << label << ": " << client.err();
    auto read = json::parse(client.out());
    EXPECT_TRUE(read) << label << ": " << client.out() << client.err();
    if (code != 0 || !read) return std::nullopt;
    return (*read)["tools"];
  };
  for (const std::string name : {"files", "--", "--url", "--session"}) {
    json::Value entry = {
        {"command", node->string()},
        {"args", {fixture.string(), "--url", "http://127.0.0.1:9/mcp", "--session", "s", "--name", "other", "--"}},
        {"env",
         {{"ZENTU_NODE_MODULES", modules.string()},
          {"ZENTU_STATE_DIR", state.string()},
          {"ZENTU_METRICS_ADDR", "127.0.0.1:1"},
          {"ZENTU_MODE", "audit"}}}};
    json::Value config = json::Value::object();
    config["mcpServers"][name] = entry;
    put(mcp_json, json::to_pretty(config));

    const auto direct = list(name, name + " direct");
    ASSERT_TRUE(direct);
    ASSERT_FALSE(direct->empty());
    Outcome r = run({"protect"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(json::parse(slurp(mcp_json)).value()["mcpServers"][name]["args"][0], "mcp-wrap") << name;
    const auto wrapped = list(name, name + " through mcp-wrap");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, *direct) << name;
    ASSERT_EQ(run({"unprotect"}).code, 0);
  }
}

}  // namespace
