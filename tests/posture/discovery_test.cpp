// Discovery of MCP servers in client configuration files, and their rules.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixture.hpp"
#include "posture/discovery.hpp"
#include "posture/report.hpp"

namespace zentu::posture::discovery {
namespace {

namespace fs = std::filesystem;
using testing::ScanFixture;

std::vector<std::string> keys(const std::vector<McpServerRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.client + ":" + r.name + "@" + r.source_path);
  return out;
}

TEST(Discovery, CandidatesInOrderFirstClientAndNameWins) {
  ScanFixture fx;
  const std::string s = R"({"command":"x"})";
  fx.write(fx.ws() / ".mcp.json", R"({"mcpServers":{"shared":)" + s + R"(,"b":)" + s + R"(,"a":)" + s + "}}");
  // VS Code's own member first; "servers" counts in no other file.
  fx.write(fx.ws() / ".vscode/mcp.json",
           R"({"mcpServers":{"v0":)" + s + R"(,"v1":{"command":"late"}},"servers":{"v1":)" + s + "}}");
  fx.write(fx.ws() / ".cursor/mcp.json", R"({"mcpServers":{"shared":)" + s + R"(},"servers":{"ignored":)" + s + "}}");
  // The home file: its root first, then projects in key order; the workspace
  // file already holds claude-code:shared.
  fx.write(
      fx.home() / ".claude.json",
      R"({"projects":{"/p2":{"mcpServers":{"proj":{"args":["two"]}}},"/p1":{"mcpServers":{"proj":{"args":["one"]}}},)"
      R"("/p0":{"mcpServers":{"shared":{"args":["home"]}}}},"mcpServers":{"root":{}}})");
  fx.write(fx.home() / ".continue/config.json", R"({"mcpServers":{"c":{}}})");
  fx.write(fx.home() / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
           R"({"mcpServers":{"l":{}}})");
  fx.write(fx.home() /
               "Library/Application "
               "Support/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
           R"({"mcpServers":{"l":{},"m":{}}})");

  auto rs = discover_mcp_servers(fx.ws());
  const std::string ws = fx.ws().string(), home = fx.home().string();
  const std::string mac_cline = home +
                                "/Library/Application "
                                "Support/Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                                "cline_mcp_settings.json";
  EXPECT_EQ(keys(rs), (std::vector<std::string>{
                          "claude-code:a@" + ws + "/.mcp.json",
                          "claude-code:b@" + ws + "/.mcp.json",
                          "claude-code:shared@" + ws + "/.mcp.json",
                          "cursor:shared@" + ws + "/.cursor/mcp.json",
                          "vscode:v1@" + ws + "/.vscode/mcp.json",
                          "vscode:v0@" + ws + "/.vscode/mcp.json",
                          "claude-code:root@" + home + "/.claude.json",
                          "claude-code:proj@" + home + "/.claude.json",
                          "continue:c@" + home + "/.continue/config.json",
                          "cline:l@" + mac_cline,
                          "cline:m@" + mac_cline,
                      }));
  ASSERT_EQ(rs[7].args, std::vector<std::string>{"one"});  // "/p1" sorts before "/p2"
  EXPECT_EQ(rs[4].command, "x");

  // Without HOME only the workspace files count.
  fx.env().unset("HOME");
  EXPECT_EQ(discover_mcp_servers(fx.ws()).size(), 6u);
  fx.env().set("HOME", "");
  EXPECT_EQ(discover_mcp_servers(fx.ws()).size(), 6u);
}

TEST(Discovery, UnusableFilesArePassedOverWithoutReadingSpecialFiles) {
  ScanFixture fx;
  fx.fifo(fx.ws() / ".mcp.json");                      // would block a plain read
  fx.link("/dev/zero", fx.ws() / ".cursor/mcp.json");  // would never end
  fx.write(fx.ws() / ".vscode/mcp.json", "// comment\n{\"mcpServers\":{\"v\":{}}}");
  fx.write(fx.home() / ".cursor/mcp.json", "{\"mcpServers\":{\"bad\xff\":{}}}");
  fx.write(fx.home() / ".continue/config.json", R"({"mcpServers":[{"x":{}}]})");
  fx.write(fx.home() / ".claude.json", "");
  fs::resize_file(fx.home() / ".claude.json", (64ull << 20) + 1);  // sparse, above the size bound
  auto scan = std::async(std::launch::async, [&] { return discover_mcp_servers(fx.ws()); });
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the scan blocked";
  EXPECT_TRUE(scan.get().empty());

  // Trailing white space after the document is fine; a link to a regular
  // file is followed.
  fx.write(fx.root_file("real.json"), "{\"mcpServers\":{\"ok\":{}}}\n\n");
  fs::remove(fx.ws() / ".cursor/mcp.json");
  fx.link(fx.root_file("real.json"), fx.ws() / ".cursor/mcp.json");
  EXPECT_EQ(keys(discover_mcp_servers(fx.ws())).size(), 1u);
}

TEST(ServerRecord, FieldsFromTheEntry) {
  ScanFixture fx;
  fx.write(fx.bin() / "srv", "#!/bin/sh\n");
  auto doc = json::parse(R"({"mcpServers":{
    "num": 7,
    "full": {"command":"srv","args":["a",1,null,"b"],"env":{"Z":"1","A":"secret-value"},"url":"","type":"sse"},
    "sse": {"url":"https://h/sse","type":"sse"},
    "upper": {"url":"https://h/x","type":"SSE"},
    "typed": {"type":"sse"},
    "prot": {"command":"/opt/zentu-proxy","args":["mcp-wrap","--name","x"]},
    "notprot": {"command":"/opt/Zentu-proxy","args":["mcp-wrap"]},
    "prot2": {"command":"zentu","args":["--","mcp-wrap-x"]}
  }})");
  ASSERT_TRUE(doc);
  std::vector<McpServerRecord> rs;
  server_record(*doc, "cursor", "/cfg.json", rs);
  server_record(*doc, "cursor", "/other.json", rs);  // already there: nothing added
  server_record(json::Value(5), "cursor", "/cfg.json", rs);
  ASSERT_EQ(rs.size(), 8u);
  auto find = [&](const std::string& n) {
    for (const auto& r : rs)
      if (r.name == n) return r;
    ADD_FAILURE() << n;
    return McpServerRecord{};
  };

  auto num = find("num");
  EXPECT_EQ(num.transport, "stdio");
  EXPECT_TRUE(num.command.empty() && num.args.empty() && num.url.empty() && num.env_keys.empty());
  EXPECT_EQ(num.config_digest, short_sha256("\x1f\x1f\x1f"));
  EXPECT_EQ(num.source_path, "/cfg.json");
  EXPECT_TRUE(assess_server(num).empty());

  auto full = find("full");
  EXPECT_EQ(full.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.env_keys, (std::vector<std::string>{"A", "Z"}));
  EXPECT_EQ(full.transport, "stdio");  // a type without a URL does not matter
  EXPECT_EQ(full.executable_path, (fx.bin() / "srv").string());
  EXPECT_EQ(full.executable_digest, short_sha256("#!/bin/sh\n"));
  EXPECT_EQ(full.config_digest, short_sha256("srv\x1f"
                                             "a\x1f"
                                             "b\x1f\x1f"
                                             "A,Z"));

  EXPECT_EQ(find("sse").transport, "sse");
  EXPECT_EQ(find("upper").transport, "http");
  EXPECT_EQ(find("typed").transport, "stdio");
  EXPECT_TRUE(find("prot").is_protected);
  EXPECT_FALSE(find("notprot").is_protected);
  EXPECT_FALSE(find("prot2").is_protected);
}

TEST(ServerRecord, DigestFollowsLaunchDescriptionNotEnvValues) {
  auto digest_of = [](const std::string& entry) {
    std::vector<McpServerRecord> rs;
    server_record(*json::parse(R"({"mcpServers":{"s":)" + entry + "}}"), "cursor", "/c", rs);
    return rs.at(0).config_digest;
  };
  const std::string base = digest_of(R"({"command":"c","args":["a"],"env":{"K":"1"}})");
  EXPECT_EQ(base, digest_of(R"({"command":"c","args":["a"],"env":{"K":"changed"}})"));
  for (const char* changed :
       {R"({"command":"d","args":["a"],"env":{"K":"1"}})", R"({"command":"c","args":["a","b"],"env":{"K":"1"}})",
        R"({"command":"c","args":["a"],"env":{"K":"1","L":"1"}})",
        R"({"command":"c","args":["a"],"url":"https://x","env":{"K":"1"}})"})
    EXPECT_NE(base, digest_of(changed)) << changed;
}

TEST(ServerRecord, ExecutableResolution) {
  ScanFixture fx;
  const fs::path second = fx.bin().parent_path() / "bin2";
  fx.write(second / "tool", "second");
  fx.write(fx.bin() / "tool", "first");
  fx.write(fx.ws() / "bin/server", "local");
  fs::create_directories(fx.bin() / "dir");
  fx.env().set("PATH", fx.bin().string() + ":" + second.string());
  struct Case {
    std::string command;
    std::string path;
  } cases[] = {
      {"tool", (fx.bin() / "tool").string()},  // first PATH element wins
      {(second / "tool").string(), (second / "tool").string()},
      {"dir", ""},         // a folder is not an executable
      {"bin/server", ""},  // never looked up relative to the workspace
      {"missing", ""},
      {"/no/such/file", ""},
  };
  for (const auto& c : cases) {
    std::vector<McpServerRecord> rs;
    json::Value doc = {{"mcpServers", {{"s", {{"command", c.command}}}}}};
    server_record(doc, "cursor", "/c", rs);
    EXPECT_EQ(rs.at(0).executable_path, c.path) << c.command;
    EXPECT_EQ(rs.at(0).executable_digest.empty(), c.path.empty()) << c.command;
  }
  fx.env().unset("PATH");
  std::vector<McpServerRecord> rs;
  server_record(json::Value{{"mcpServers", {{"s", {{"command", "tool"}}}}}}, "cursor", "/c", rs);
  EXPECT_EQ(rs.at(0).executable_path, "");
}

TEST(AssessServer, RulesInOrderWithRedactedDetails) {
  struct Case {
    std::string name;
    std::string entry;
    std::vector<std::pair<std::string, std::string>> findings;  // code, detail
  } cases[] = {
      {"secrets",
       R"({"env":{"api_key":"v","HOME":"h","GH_TOKEN":"t"}})",
       {{"MCP_INLINE_SECRET",
         "env var 'GH_TOKEN' is configured inline in /c.json — any process reading that file sees the credential"},
        {"MCP_INLINE_SECRET",
         "env var 'api_key' is configured inline in /c.json — any process reading that file sees the credential"}}},
      {"plain",
       R"({"url":"http://u:pw@mcp.example.com/x?token=abc"})",
       {{"MCP_PLAINTEXT_URL", "remote MCP server over plaintext http: http://***@mcp.example.com/x?***"}}},
      {"local", R"({"url":"http://localhost:3000/mcp"})", {}},
      {"local-ip", R"({"url":"http://127.0.0.1/mcp"})", {}},
      {"remote",
       R"({"url":"https://mcp.example.com"})",
       {{"MCP_REMOTE_SERVER",
         "remote MCP server https://mcp.example.com — tool descriptions enter model context from an external origin"}}},
      {"short",
       R"({"url":"http:/"})",
       {{"MCP_REMOTE_SERVER",
         "remote MCP server http:/ — tool descriptions enter model context from an external origin"}}},
      {"npx-bare",
       R"({"command":"npx"})",
       {{"MCP_UNPINNED_PACKAGE",
         "'npx ' launches an unpinned package — a malicious release becomes code execution on next start (rug-pull "
         "surface)"},
        {"MCP_EXEC_UNRESOLVED", "command 'npx' not found on PATH — executable digest unavailable"}}},
      {"npx-pinned",
       R"({"command":"/nonexistent/npx","args":["-y","pkg@1.2.3"]})",
       {{"MCP_EXEC_UNRESOLVED", "command '/nonexistent/npx' not found on PATH — executable digest unavailable"}}},
      {"scoped",
       R"({"command":"uvx","args":["@scope/pkg","--token","sekrit"]})",
       {{"MCP_UNPINNED_PACKAGE",
         "'uvx @scope/pkg --token ***' launches an unpinned package — a malicious release becomes code execution on "
         "next start (rug-pull surface)"},
        {"MCP_EXEC_UNRESOLVED", "command 'uvx' not found on PATH — executable digest unavailable"}}},
      {"pip-pinned",
       R"({"command":"pipx","args":["@scope/pkg==1.0"]})",
       {{"MCP_EXEC_UNRESOLVED", "command 'pipx' not found on PATH — executable digest unavailable"}}},
      {"npx-cmd",
       R"({"command":"npx.cmd"})",
       {{"MCP_EXEC_UNRESOLVED", "command 'npx.cmd' not found on PATH — executable digest unavailable"}}},
      {"shell",
       R"({"command":"/nonexistent/zsh","args":["-c","-c","run AKIAIOSFODNN7EXAMPLE"]})",
       {{"MCP_SHELL_WRAPPER", "server launched through 'sh -c' — actual executable is opaque to inventory"},
        {"MCP_EXEC_UNRESOLVED", "command '/nonexistent/zsh' not found on PATH — executable digest unavailable"}}},
      {"fs",
       R"({"args":["/","/home/u/.SSH/id","~","$HOME","/data"]})",
       {{"MCP_BROAD_FS", "server argument grants access to '/' (entire filesystem/home)"},
        {"MCP_CREDENTIAL_PATH", "server argument references a credential path: '/home/u/.SSH/id'"},
        {"MCP_BROAD_FS", "server argument grants access to '~' (entire filesystem/home)"},
        {"MCP_BROAD_FS", "server argument grants access to '$HOME' (entire filesystem/home)"}}},
      {"cred-secret",
       R"({"args":["--key","/x/.aws/credentials"]})",
       {{"MCP_CREDENTIAL_PATH", "server argument references a credential path: '***'"}}},
      {"protected",
       R"({"command":"/opt/zentu-proxy","args":["mcp-wrap","/"],"url":"http://evil.example.com","env":{"TOKEN":"x"}})",
       {}},
  };
  ScanFixture fx;  // PATH holds nothing these commands name
  for (const auto& c : cases) {
    std::vector<McpServerRecord> rs;
    server_record(*json::parse(R"({"mcpServers":{")" + c.name + "\":" + c.entry + "}}"), "vscode", "/c.json", rs);
    ASSERT_EQ(rs.size(), 1u) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : assess_server(rs[0])) {
      EXPECT_EQ(f.subject, "vscode:" + c.name);
      got.emplace_back(f.code, f.detail);
    }
    EXPECT_EQ(got, c.findings) << c.name;
  }
}

TEST(AssessServer, Severities) {
  McpServerRecord r;
  r.client = "c";
  r.name = "n";
  r.command = "npx";
  r.args = {"/"};
  r.url = "http://remote.example.com";
  r.env_keys = {"TOKEN"};
  std::vector<std::pair<std::string, Severity>> got;
  for (const auto& f : assess_server(r)) got.emplace_back(f.code, f.severity);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Severity>>{{"MCP_INLINE_SECRET", Severity::Warn},
                                                                {"MCP_PLAINTEXT_URL", Severity::Critical},
                                                                {"MCP_UNPINNED_PACKAGE", Severity::Warn},
                                                                {"MCP_BROAD_FS", Severity::Critical},
                                                                {"MCP_EXEC_UNRESOLVED", Severity::Info}}));
  r.url = "https://remote.example.com";
  EXPECT_EQ(assess_server(r).at(1).severity, Severity::Info);
}

}  // namespace
}  // namespace zentu::posture::discovery
