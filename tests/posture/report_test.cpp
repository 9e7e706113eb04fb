// The report's records, order, digest and JSON form.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "posture/report.hpp"

namespace zentu::posture {
namespace {

TEST(ShortSha256, FirstEightBytesAsLowercaseHex) {
  EXPECT_EQ(short_sha256(""), "e3b0c44298fc1c14");
  EXPECT_EQ(short_sha256("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(short_sha256("39"), "0b918943df0962bc");  // a first byte below 16 keeps its zero
}

TEST(SortFindings, SeverityFirstThenSubjectBytesStable) {
  std::vector<Finding> f = {
      {Severity::Warn, "W1", "a", ""},
      {Severity::Critical, "C1", "z", ""},
      {Severity::Info, "I1", "a", ""},
      {Severity::Critical, "C2", "cursor:files-x", ""},
      {Severity::Critical, "C3", "cursor:files", ""},
      {Severity::Critical, "C4", "Zed", ""},
      {Severity::Warn, "W2", "a", ""},
      {Severity::Warn, "W0", "a", ""},
  };
  sort_findings(f);
  std::vector<std::string> codes;
  for (const auto& x : f) codes.push_back(x.code);
  // Upper case before lower case, a prefix before its extensions, equal
  // severity and subject in collection order.
  EXPECT_EQ(codes, (std::vector<std::string>{"C4", "C3", "C2", "C1", "W1", "W2", "W0", "I1"}));
}

TEST(SortServers, ByClientThenName) {
  std::vector<McpServerRecord> s(4);
  s[0].client = "cursor", s[0].name = "b";
  s[1].client = "claude-code", s[1].name = "z";
  s[2].client = "cursor", s[2].name = "B";
  s[3].client = "claude-code", s[3].name = "a";
  sort_servers(s);
  std::vector<std::string> keys;
  for (const auto& x : s) keys.push_back(x.client + ":" + x.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude-code:a", "claude-code:z", "cursor:B", "cursor:b"}));
}

TEST(ReportJson, EmptyListsAsBracketsNoTrailingNewline) {
  PostureReport r;
  r.generated_at = "2026-01-02T03:04:05.006Z";
  r.workspace = "/w";
  EXPECT_EQ(report_json(r),
            "{\n  \"generated_at\": \"2026-01-02T03:04:05.006Z\",\n  \"workspace\": \"/w\",\n  \"servers\": [],\n"
            "  \"skills\": [],\n  \"findings\": []\n}");
}

TEST(ReportJson, DeclaredOrderStringsAndBoolean) {
  PostureReport r;
  r.generated_at = "t";
  r.workspace = "/wörk \"q\"";
  McpServerRecord s;
  s.name = "db";
  s.client = "cursor";
  s.transport = "stdio";
  s.command = "zentu-proxy";
  s.args = {"mcp-wrap", "--name", "db"};
  s.env_keys = {"A", "B"};
  s.config_digest = "0123456789abcdef";
  s.is_protected = true;
  r.servers.push_back(s);
  r.skills.push_back({"/w/CLAUDE.md", "instructions"});
  r.findings.push_back({Severity::Warn, "CODE", "cursor:db", "d"});
  EXPECT_EQ(report_json(r), R"({
  "generated_at": "t",
  "workspace": "/wörk \"q\"",
  "servers": [
    {
      "name": "db",
      "client": "cursor",
      "source_path": "",
      "transport": "stdio",
      "command": "zentu-proxy",
      "args": [
        "mcp-wrap",
        "--name",
        "db"
      ],
      "url": "",
      "env_keys": [
        "A",
        "B"
      ],
      "executable_path": "",
      "executable_digest": "",
      "config_digest": "0123456789abcdef",
      "protected": true
    }
  ],
  "skills": [
    {
      "path": "/w/CLAUDE.md",
      "kind": "instructions"
    }
  ],
  "findings": [
    {
      "severity": "warn",
      "code": "CODE",
      "subject": "cursor:db",
      "detail": "d"
    }
  ]
})");
  EXPECT_TRUE(json::parse(report_json(r)).has_value());
}

TEST(Diagnostic, FindingsAsADebugView) {
  Finding a{Severity::Critical, "SKILL_PIPE_TO_SHELL", "/w/a \"b\".md", "line\none\\"};
  Finding b{Severity::Info, "X", "s", "tab\t\x1b é"};
  EXPECT_EQ(
      diagnostic(a),
      R"(Finding { severity: Critical, code: "SKILL_PIPE_TO_SHELL", subject: "/w/a \"b\".md", detail: "line\none\\" })");
  EXPECT_EQ(diagnostic(std::vector<Finding>{a, b}),
            "[" + diagnostic(a) + R"(, Finding { severity: Info, code: "X", subject: "s", detail: "tab\t\u{1b} é" }])");
  EXPECT_EQ(diagnostic(std::vector<Finding>{}), "[]");
}

}  // namespace
}  // namespace zentu::posture
