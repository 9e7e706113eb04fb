#pragma once
// What one posture scan found: the MCP servers the agent clients launch, the
// instruction and skill files they read, the findings of the rules, and the
// report's JSON form and order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::posture {

enum class Severity : std::uint8_t { Info = 0, Warn = 1, Critical = 2 };

// "info", "warn", "critical".
std::string_view severity_name(Severity s);
// "Info", "Warn", "Critical".
std::string_view severity_title(Severity s);

struct Finding {
  Severity severity = Severity::Info;
  std::string code;     // such as "MCP_SHELL_WRAPPER"
  std::string subject;  // "client:name" for servers, the path for files
  std::string detail;

  bool operator==(const Finding&) const = default;
};

struct McpServerRecord {
  std::string name;
  std::string client;  // "claude-code", "cursor", "vscode", "continue", "cline"
  std::string source_path;
  std::string transport;  // "stdio", "http", "sse"
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::vector<std::string> env_keys;  // ascending; values are never kept
  std::string executable_path;
  std::string executable_digest;
  std::string config_digest;
  bool is_protected = false;  // written as "protected"
};

struct SkillRecord {
  std::string path;
  std::string kind;  // "instructions", "skill", "rule", "hook"
};

struct PostureReport {
  std::string generated_at;
  std::string workspace;
  std::vector<McpServerRecord> servers;
  std::vector<SkillRecord> skills;
  std::vector<Finding> findings;
};

// The SHA-256 of the bytes, its first 8 bytes as 16 lowercase hex digits.
std::string short_sha256(std::string_view bytes);

// Stable: critical first, then warn, then info; within one severity by
// subject in byte order. Equal pairs keep the order their rules ran in.
void sort_findings(std::vector<Finding>& findings);
// By client, then name, in byte order.
void sort_servers(std::vector<McpServerRecord>& servers);

// The report as pretty JSON (two-space indentation, members in declared
// order), without a trailing newline.
std::string report_json(const PostureReport& report);

// Finding { severity: Critical, code: "X", subject: "y", detail: "z" }
std::string diagnostic(const Finding& f);
// [Finding { ... }, Finding { ... }]
std::string diagnostic(const std::vector<Finding>& findings);

}  // namespace zentu::posture
