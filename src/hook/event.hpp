#pragma once
// What one Claude Code tool-use event says, as the hook's decision needs it:
// the parsed event, the class of the tool, the facts the policy tests, the
// risk labels of the call and the digest that names its arguments. Pure
// functions of the event.

#include <optional>
#include <string>

#include "json/json.hpp"
#include "policy/document.hpp"
#include "policy/engine.hpp"

namespace zentu::hook {

// Every context the hook builds names this server.
inline constexpr std::string_view kServer = "claude-code";

struct HookEvent {
  std::string hook_event_name = "PreToolUse";
  std::string session = "claude-unknown";
  std::string tool_name = "unknown";
  json::Value tool_input;                    // null when the event has none
  std::optional<json::Value> tool_response;  // post events only
  std::string cwd;                           // the event's "cwd": where the tool runs; empty when absent

  // Each member under its snake_case key, else (only when that key is
  // absent) under its camelCase alias; a value of the wrong type gives the
  // default. Anything but an object gives the defaults alone.
  static HookEvent parse(const json::Value& event);

  // "PostToolUse" in any ASCII case.
  bool is_post() const;
};

// Claude Code's built-in tools by exact name; any other name by the part
// after its last "__" through policy::classify_tool; a tool still unknown
// whose input has a text "file_path" writes a file.
policy::ToolClass classify_builtin(std::string_view tool_name, const json::Value& tool_input);

// The policy's view of the call: its class, and the paths, hosts and
// executables named by "file_path", the words of "command" and every text
// of the input, each read as the tool reads it (policy::text_features);
// each list sorted, without duplicates. Its working directory is the
// event's "cwd".
policy::ToolCallContext context_for(const HookEvent& event);

// The call's risk labels joined by ",", in byte order: "destructive",
// "credential_input" (a credential tool, or a secret in the input),
// "untrusted_web" and "network_egress" (a network tool), "sensitive_read"
// (a credential-bearing path). Empty when there is none.
std::string signal_tokens(const policy::ToolCallContext& context, const json::Value& tool_input);

// The arguments digest of approval grants: "sha256:" and the SHA-256 of the
// input's canonical JSON; should that fail, of its compact JSON, shortened
// to 16 digits.
std::string args_digest(const json::Value& tool_input);

}  // namespace zentu::hook
