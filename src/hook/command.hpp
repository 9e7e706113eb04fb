#pragma once
// `zentu-proxy hook`: the program's side of Claude Code's command hooks.
// `hook claude-code` decides one tool-use event read from standard input
// with the policy, the proxy's kill switch and its approval grants, reports
// the decision to the proxy as a flight event and answers on standard
// output; `hook install|uninstall claude-code` edits the settings file.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hook/event.hpp"
#include "http/runtime.hpp"
#include "mcp/report.hpp"
#include "policy/document.hpp"

namespace zentu::hook {

struct HookResponse {
  policy::Action action;
  std::string reason;  // shown to the user as the permission decision reason
};

// The reply to a pre-tool-use event (whatever the event's name): one line of
// compact JSON and a line feed.
std::string render_response(const HookResponse& response);
// The reply to a post-tool-use event: {"continue":true} and a line feed.
std::string render_continue();
// The deny reply to input that is no event.
std::string render_fail_closed();

// "[Zentu] {reason} — approve with: zentu-proxy approve --server claude-code
// --tool T --args-hash D --session S", then " --task-id I" when there is a
// task id; the values shell-quoted where a shell would read them otherwise.
std::string approval_hint(std::string_view reason, std::string_view tool, std::string_view digest,
                          std::string_view session, std::string_view task_id);

// The flight event of one decision (the reporter adds the session).
json::Value decision_event(std::string_view kind, const HookEvent& event, std::string_view route,
                           std::string_view detail, bool enforced, std::string_view provenance);

// Where the handler works: the workspace whose policy file applies and the
// state directory of the tools.
struct HookSite {
  std::string workspace;
  std::string state_dir;
};

// Decides one event text and hands the reply to `answer`. The decision is
// reported through a reporter on the calling task's executor; after the
// answer the handler waits up to two seconds for the report to be delivered
// or logged, since the process ends right after.
http::Task<void> handle_event(std::string input, HookSite site, std::function<void(std::string_view)> answer);

// The current directory, or "." when it cannot be read.
std::string current_workspace();

// The arguments after "hook"; the process exit code.
int run_cli(std::span<const std::string> args);

}  // namespace zentu::hook
