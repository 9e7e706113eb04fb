/*
 * Serves the hook command line: run_cli either handles one event from standard input or installs
 * or removes the hooks. For an event, handle_event turns the JSON into a Call, which decide
 * (before a tool runs) or observe (after it ran) reads to report an outcome and produce the
 * answer. The answer goes out through a callback, so the same flow can write elsewhere than
 * standard output. Reports are queued on the reporter first, the answer is given next, and the
 * reporter is drained last.
 */
#include "hook/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/options.hpp"
#include "flight_recorder/event.hpp"
#include "graph/secrets.hpp"
#include "hook/install.hpp"
#include "identity_ctx/identity_ctx.hpp"
#include "policy/engine.hpp"
#include "telemetry/log.hpp"
#include "util/shell.hpp"
#include "util/unicode.hpp"

namespace zentu::hook {

namespace {

using flight_recorder::KillScope;
using policy::Action;

// How long the handler waits, after answering, for its event to reach the
// proxy or the local event log: the process must not end before it does.
constexpr std::chrono::seconds kReportWait{2};

constexpr std::string_view kFailClosedReason = "[ZENTU] hook received empty or invalid event — fail closed";
constexpr std::string_view kPolicyFailedReason = "[ZENTU] policy could not be loaded — fail closed";
constexpr std::string_view kKillReason = "Zentu kill switch engaged (tools halted).";
constexpr std::string_view kPreRoute = "pre-tool-use";
constexpr std::string_view kPostRoute = "post-tool-use";
constexpr std::string_view kCalled = "tool_call";
constexpr std::string_view kDenied = "tool_denied";

// Any action other than Allow or Deny comes out as "ask", so a value added to the enum later would
// lead to a question and not to a silent permission.
std::string_view action_name(Action a) {
  switch (a) {
    case Action::Allow: return "allow";
    case Action::Deny: return "deny";
    default: return "ask";
  }
}

// What every decision of one event shares.
struct Call {
  HookEvent event;
  policy::ToolCallContext context;
  // Comma-separated text, possibly empty; it becomes the provenance of each report.
  std::string labels;
  identity_ctx::IdentityContext who;
  // Computed from the tool input; the grant lookup and the approval hint must both use this same
  // value, or an approval would name a different call.
  std::string digest;
  HookSite site;
};

void report(const mcp::report::Reporter& reporter, const Call& call, std::string_view kind, std::string_view route,
            std::string_view detail, bool enforced, std::string_view provenance) {
  json::Value e = decision_event(kind, call.event, route, detail, enforced, provenance);
  // Kept in a named local so that the object outlives the loop over its items. Identity fields are
  // written after the event's own, so on an equal key the identity value wins.
  const json::Value who = call.who.to_report_fields();
  for (const auto& [k, v] : who.items()) e[k] = v;
  reporter.report(std::move(e));
}

// The decision road of a pre-tool-use event: kill switch, session labels,
// policy, approval grant; each outcome reported before it is answered.
http::Task<HookResponse> decide(Call& call, const mcp::report::Reporter& reporter) {
  auto asking_scope = reporter.kill_switch_scope();
  const auto scope = co_await std::move(asking_scope);
  // Only a scope that is present and halts tools ends the decision here; in every other case the
  // call goes on to the policy.
  if (scope && KillScope::parse(*scope).halts_tools()) {
    report(reporter, call, kDenied, kPreRoute, "kill switch engaged (tools halted)", true, call.labels);
    co_return HookResponse{Action::Deny, std::string(kKillReason)};
  }

  auto asking_labels = reporter.session_labels();
  // Has to be filled in before evaluate() below, which receives the context and could not
  // otherwise take the session's labels into account.
  call.context.data_labels = co_await std::move(asking_labels);

  // The workspace file may be written by the agent itself: a broken one
  // must not lift the user's rules, so the call is refused.
  std::optional<std::string> state;
  // A blank directory is passed on as "none", not as an empty path.
  if (!util::unicode::is_blank(call.site.state_dir)) state = call.site.state_dir;
  auto engine = policy::load_policy(call.site.workspace, state);
  if (!engine) {
    report(reporter, call, kDenied, kPreRoute, "policy load failed (" + engine.error() + ")", true, call.labels);
    co_return HookResponse{Action::Deny, std::string(kPolicyFailedReason)};
  }
  const policy::PolicyDecision d = engine->evaluate(call.context);

  if (d.action == Action::Deny) {
    report(reporter, call, kDenied, kPreRoute, "denied by " + d.rule_id + " (" + d.reason + ")", true, call.labels);
    co_return HookResponse{Action::Deny, "[Zentu policy] " + d.reason};
  }
  if (d.action == Action::Allow) {
    // The enforced flag is false wherever the call may proceed and true wherever it is held up.
    report(reporter, call, kCalled, kPreRoute, "allowed by " + d.rule_id + " (" + d.reason + ")", false, call.labels);
    co_return HookResponse{Action::Allow, d.reason};
  }
  // Reached when the policy neither denies nor allows. The lookup uses the tool name, digest and
  // task id that approval_hint() puts into its command, so a user who runs that command approves
  // the call that is looked up here on a retry.
  auto asking_grant =
      reporter.check_approval(kServer, call.event.tool_name, call.digest, call.who.task_id, "", d.reason);
  const bool granted = co_await std::move(asking_grant);
  if (granted) {
    report(reporter, call, kCalled, kPreRoute, "approved grant matched (" + d.rule_id + ")", false, call.labels);
    co_return HookResponse{Action::Allow, "approved grant"};
  }
  // Recorded as denied and enforced although the answer is Ask: without a grant the call has not
  // been let through at this point.
  report(reporter, call, kDenied, kPreRoute, "requires approval (" + d.reason + ")", true, call.labels);
  co_return HookResponse{Action::Ask, approval_hint(d.reason, call.event.tool_name, call.digest, call.event.session,
                                                    call.who.task_id)};
}

// Observes a finished call: its labels, and whether its output held a secret.
std::string observe(const Call& call, const mcp::report::Reporter& reporter) {
  // The whole response is scanned as one compact JSON text, so nested values are covered too; an
  // event without a response is scanned as empty text.
  const std::string output = call.event.tool_response ? json::to_compact(*call.event.tool_response) : std::string();
  std::string provenance = call.labels;
  if (!graph::scan_secrets(output).empty()) {
    // The comma is added only between labels: "a" becomes "a,secret_output", while empty labels
    // become just "secret_output".
    if (!provenance.empty()) provenance.push_back(',');
    provenance += "secret_output";
  }
  report(reporter, call, kCalled, kPostRoute,
         "post-tool-use observed (" + std::string(call.context.tool_class.as_str()) + ")", false, provenance);
  // The tool has already run, so a finding changes the report but never the answer.
  return render_continue();
}

// Loops because write() may take only part of the text: if 60 of 100 bytes are taken, the next
// round offers the remaining 40. An interrupted call is repeated; on any other error the rest is
// dropped without notice to the caller.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// All of standard input; none when it cannot be read.
std::optional<std::string> read_stdin() {
  std::string in;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Drops what was read so far, so that a truncated event is not handled as a complete one.
    if (n < 0) return std::nullopt;
    if (n == 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

void usage() {
  std::cerr << "usage:\n"
               "  zentu-proxy hook claude-code            (hook handler; reads event on stdin)\n"
               "  zentu-proxy hook install claude-code [--config <path>]\n"
               "  zentu-proxy hook uninstall claude-code [--config <path>]\n"
            << std::flush;
}

// Returns 0 even for a denial, since the decision travels in the JSON answer and not in the exit
// status.
int run_handler() {
  // Standard output carries the answer: the log goes to standard error.
  telemetry::log::set_output_fd(STDERR_FILENO);
  telemetry::log::set_filter(telemetry::log::filter_from_env());
  // A failed read becomes empty input, which handle_event() answers with a denial.
  std::string input = read_stdin().value_or(std::string());
  HookSite site{current_workspace(), cli::client_state_dir()};
  http::Runtime rt(1);
  // Input and site are parameters and not captures: parameters live in the coroutine frame,
  // whereas captures would live in the lambda object and have to outlast each suspension there.
  rt.block_on([](std::string in, HookSite s) -> boost::asio::awaitable<void> {
    auto handling = handle_event(std::move(in), std::move(s), write_stdout);
    co_await std::move(handling);
  }(std::move(input), std::move(site)));
  return 0;
}

int run_install(std::span<const std::string> args) {
  std::optional<std::filesystem::path> config;
  if (auto c = cli::flag_value(args, "--config")) config = *c;
  auto report = install::install_claude_code(current_workspace(), config, cli::executable_path_text());
  if (!report) {
    std::cerr << "hook install failed: " << report.error() << "\n" << std::flush;
    return 1;
  }
  const std::string path = report->settings_path.string();
  // Hooks that are already in place count as success, so the command can be repeated.
  if (!report->changed) {
    std::cout << "Zentu hooks already present in " << path << "\n" << std::flush;
    return 0;
  }
  std::cout << "installed Zentu hooks in " << path << "\n";
  if (report->backup) std::cout << "  backup: " << report->backup->string() << "\n";
  std::cout << "  restart Claude Code for the hooks to take effect\n" << std::flush;
  return 0;
}

// Finding nothing to remove is also a success; only a failed uninstall returns 1.
int run_uninstall(std::span<const std::string> args) {
  std::optional<std::filesystem::path> config;
  if (auto c = cli::flag_value(args, "--config")) config = *c;
  auto report = install::uninstall_claude_code(current_workspace(), config, cli::executable_path_text());
  if (!report) {
    std::cerr << "hook uninstall failed: " << report.error() << "\n" << std::flush;
    return 1;
  }
  std::cout << (report->changed ? "removed Zentu hooks from " : "no Zentu hooks found in ")
            << report->settings_path.string() << "\n"
            << std::flush;
  return 0;
}

}  // namespace

// Renders one line of JSON. For Deny with reason "x" the inner object holds hookEventName
// "PreToolUse", permissionDecision "deny" and permissionDecisionReason "x".
std::string render_response(const HookResponse& response) {
  json::Value inner = json::Value::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = std::string(action_name(response.action));
  inner["permissionDecisionReason"] = response.reason;
  json::Value out = json::Value::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json::to_compact(out) + "\n";
}

std::string render_continue() { return "{\"continue\":true}\n"; }

// Uses the pre-tool-use form because unparsed input does not reveal which kind of event it was.
std::string render_fail_closed() { return render_response({Action::Deny, std::string(kFailClosedReason)}); }

// The values placed in the command are shell-quoted because the user is meant to paste it into a
// shell; the reason stands before the command and stays plain. An empty task id leaves out its
// flag altogether.
std::string approval_hint(std::string_view reason, std::string_view tool, std::string_view digest,
                          std::string_view session, std::string_view task_id) {
  std::string hint = "[Zentu] " + std::string(reason) +
                     " — approve with: zentu-proxy approve --server claude-code --tool " +
                     util::shell::quote_word(tool) + " --args-hash " + util::shell::quote_word(digest) + " --session " +
                     util::shell::quote_word(session);
  if (!task_id.empty()) hint += " --task-id " + util::shell::quote_word(task_id);
  return hint;
}

// Holds no identity fields; report() adds those.
json::Value decision_event(std::string_view kind, const HookEvent& event, std::string_view route,
                           std::string_view detail, bool enforced, std::string_view provenance) {
  json::Value e = json::Value::object();
  e["plane"] = "hook";
  e["kind"] = std::string(kind);
  e["server"] = std::string(kServer);
  e["tool_name"] = event.tool_name;
  e["route"] = std::string(route);
  e["detail"] = std::string(detail);
  e["enforced"] = enforced;
  e["provenance"] = std::string(provenance);
  return e;
}

// Calls `answer` once on each path that completes, whether the input was usable or not.
http::Task<void> handle_event(std::string input, HookSite site, std::function<void(std::string_view)> answer) {
  std::optional<json::Value> parsed;
  // Invalid UTF-8, blank text and malformed JSON all leave `parsed` empty and share the denial
  // below, which is given before a reporter exists and is therefore not reported.
  if (util::unicode::is_valid_utf8(input) && !util::unicode::is_blank(input)) {
    if (auto v = json::parse(input)) parsed = std::move(*v);
  }
  if (!parsed) {
    answer(render_fail_closed());
    co_return;
  }

  Call call;
  call.event = HookEvent::parse(*parsed);
  call.context = context_for(call.event);
  // Relative paths are opened where the tool runs: the event's directory,
  // else the one Claude Code started the hook in.
  if (call.context.cwd.empty()) call.context.cwd = site.workspace;
  // Comes after the working directory is settled, since the context is an input here.
  call.labels = signal_tokens(call.context, call.event.tool_input);
  call.who = identity_ctx::IdentityContext::from_env();
  call.digest = args_digest(call.event.tool_input);
  // Moved only now because the fallback directory above still reads site.workspace.
  call.site = std::move(site);

  const auto ex = co_await boost::asio::this_coro::executor;
  const auto reporter = mcp::report::Reporter::create(ex, call.site.state_dir, call.event.session);
  if (call.event.is_post()) {
    answer(observe(call, reporter));
  } else {
    auto deciding = decide(call, reporter);
    const HookResponse response = co_await std::move(deciding);
    answer(render_response(response));
  }
  // The answer is already out, so slow delivery holds up only the end of the process.
  auto draining = reporter.drain(kReportWait);
  co_await std::move(draining);
}

std::string current_workspace() { return cli::current_dir_text(); }

// The handler form needs "claude-code" as first argument; the other two need it as second. For
// "install claude-code --config f", run_install() receives only "--config f". Everything else
// prints the usage and returns 1.
int run_cli(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "claude-code") return run_handler();
  if (args.size() >= 2 && args[1] == "claude-code") {
    if (args[0] == "install") return run_install(args.subspan(2));
    if (args[0] == "uninstall") return run_uninstall(args.subspan(2));
  }
  usage();
  return 1;
}

}  // namespace zentu::hook
