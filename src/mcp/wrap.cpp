/*
 * Decides which client messages a wrapper process relays to its MCP server and turns decisions
 * into events. run builds one shared Governance, reports the start, hands over to the stdio or
 * HTTP transport and drains the reporter at the end. gate_request reads an atomic flag that
 * poll_kill_switch stores, while session_labels joins the proxy's last answer with the labels of
 * the wrapper's own events. decision_event builds the posted object; event_decision_traced sends
 * it, feeds the local label graph and records a telemetry span.
 */
#include "mcp/wrap.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "mcp/child.hpp"
#include "telemetry/genai.hpp"
#include "telemetry/log.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::wrap {

using flight_recorder::FlightKind;

std::optional<Refusal> check_method_allowlist(std::string_view method) {
  // The array size must equal the number of entries. A larger size would still compile, but the
  // spare elements would be empty views, and an empty method name would then match one and pass.
  static constexpr std::array<std::string_view, 14> kAllowed = {
      "ping",
      "initialize",
      "tools/list",
      "tools/call",
      "prompts/list",
      "prompts/get",
      "resources/list",
      "resources/read",
      "resources/templates/list",
      "resources/subscribe",
      "resources/unsubscribe",
      "completion/complete",
      "logging/setLevel",
      "server/discover",
  };
  for (auto m : kAllowed)
    if (method == m) return std::nullopt;
  // The slash belongs to the prefix: "tasks/get" passes here, while a bare "tasks" falls through
  // to the refusal.
  if (method.starts_with("notifications/") || method.starts_with("tasks/")) return std::nullopt;
  return Refusal{kRefusedCode, "[ZENTU] MCP method '" + std::string(method) +
                                   "' is not allowlisted by mcp-wrap; only "
                                   "initialize/server.discover/ping/tools/resources/prompts/"
                                   "completion/logging/tasks and notifications are relayed"};
}

bool is_cacheable_method(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/read" || method == "resources/templates/list" || method == "server/discover";
}

zentu_types::mode::EnforcementMode mode_from_env() {
  for (const char* name : {"ZENTU_MODE", "ZENTU_ENFORCEMENT_MODE"}) {
    const char* v = std::getenv(name);
    // The first variable that is set and not blank decides alone. With ZENTU_MODE holding only
    // spaces the loop goes on to the second name; with any other text in it the second name is
    // never read, whatever parse makes of the first.
    if (v != nullptr && !util::unicode::is_blank(v)) return zentu_types::mode::EnforcementMode::parse(v);
  }
  return zentu_types::mode::EnforcementMode::Enforce;
}

std::string start_detail(std::string_view preset, bool http) {
  return "mcp-wrap started (policy preset: " + std::string(preset) + ", mode: " + (http ? "http" : "stdio") + ")";
}

// Members are initialised in the order of their declaration, not of this list. revision_ reads the
// member `policy`, not the moved-from parameter `engine`, and so depends on being declared after
// it.
Governance::Governance(std::string server_name, policy::PolicyEngine engine, std::string state, report::Reporter r,
                       identity_ctx::AgentIdentity id, task_gate::TaskGate gate, zentu_types::mode::EnforcementMode m)
    : server(std::move(server_name)),
      policy(std::move(engine)),
      state_dir(std::move(state)),
      reporter(std::move(r)),
      identity(std::move(id)),
      task_gate(std::move(gate)),
      mode(m),
      enforce(m == zentu_types::mode::EnforcementMode::Enforce),
      active(m != zentu_types::mode::EnforcementMode::Disabled),
      revision_(policy.revision()) {}

util::Result<std::shared_ptr<Governance>, std::string> Governance::create(const WrapArgs& args,
                                                                          const http::Executor& ex) {
  auto engine = policy::load_policy(args.cwd, args.state_dir);
  // Policy and task gate are checked before the reporter exists, so a failure in either is only
  // returned to the caller and posts no event.
  if (!engine) return util::unexpected(engine.error());
  const auto mode = mode_from_env();
  auto gate = task_gate::TaskGate::from_env();
  if (!gate) return util::unexpected(gate.error());
  // The reporter's posts and questions run on another worker when the
  // runtime has one, so that they take no time from the relay's thread.
  http::Executor reporter_ex = ex;
  http::WorkerExecutors workers(ex);
  // Takes executors until one differs from the relay's, at most four times. With a single worker
  // every try gives `ex` again, and the reporter then shares the relay's executor.
  for (int i = 0; i < 4 && reporter_ex == ex; ++i) reporter_ex = workers.next();
  auto reporter = report::Reporter::create(reporter_ex, args.state_dir, args.session);
  reporter.attach_schema_telemetry();
  std::optional<identity_ctx::IdentityContext> vouched;
  // The overlay has to be taken here, because the gate is moved into the Governance below. Without
  // an envelope `vouched` stays empty and the identity rests on the environment alone.
  if (gate->has_envelope()) vouched = gate->identity_overlay();
  identity_ctx::AgentIdentity identity(identity_ctx::IdentityContext::from_env(), vouched);
  return std::make_shared<Governance>(args.name, std::move(*engine), args.state_dir, std::move(reporter),
                                      std::move(identity), std::move(*gate), mode);
}

std::optional<Refusal> Governance::gate_request(std::string_view method) const {
  if (kill_switch.load()) return Refusal{kKillSwitchCode, std::string(kKillSwitchMessage)};
  return check_method_allowlist(method);
}

std::vector<std::string> Governance::session_labels() const {
  std::vector<std::string> labels;
  {
    // The lock covers only the copy, so set_proxy_labels does not wait while the own labels are
    // computed and merged below.
    std::lock_guard lock(labels_mu_);
    labels = proxy_labels_;
  }
  std::vector<std::string> own = own_events_.policy_labels(session());
  if (own.empty()) return labels;
  // Appends only labels the proxy has not named yet, keeping its order first: proxy {a, b} and own
  // {b, c} give {a, b, c}.
  for (auto& l : own)
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(std::move(l));
  return labels;
}

void Governance::set_proxy_labels(std::vector<std::string> labels) {
  std::lock_guard lock(labels_mu_);
  proxy_labels_ = std::move(labels);
}

void Governance::withheld_response(std::string_view from, const json::Value& id) const {
  // The id is the peer's text: shown short.
  std::string shown = json::to_compact(id);
  if (shown.size() > 64) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so that no
    // character is split. A three-byte character at bytes 62 to 64 moves the cut from 64 to 62,
    // and the text keeps 62 bytes before the dots.
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "...";
  }
  event(FlightKind::ToolDenied, "",
        "response from the " + std::string(from) + " withheld: it answers no pending request (id " + shown + ")", true);
}

void Governance::event(FlightKind kind, std::string_view tool, std::string_view detail, bool enforced) const {
  // The empty provenance means that an event sent this way reaches the local label graph only when
  // its kind is ToolDrift.
  event_decision_traced(kind, tool, detail, enforced, "", "", "", trace::TraceContext{}, identity.process());
}

json::Value Governance::decision_event(FlightKind kind, std::string_view tool, std::string_view detail, bool enforced,
                                       std::string_view provenance, std::string_view rule_id,
                                       std::string_view reason_code, const trace::TraceContext& trace,
                                       const identity_ctx::IdentityContext& who) const {
  const std::string kind_text(flight_recorder::kind_name(kind));
  // The decision id is a hash of exactly these fields. The same decision repeated in one session
  // gets the same id, and `enforced`, the provenance, the trace ids and the caller's identity do
  // not change it. Adding or renaming a field here changes every id.
  json::Value fingerprint = json::Value::object();
  fingerprint["detail"] = std::string(detail);
  fingerprint["kind"] = kind_text;
  fingerprint["policy_revision"] = revision_;
  fingerprint["reason_code"] = std::string(reason_code);
  fingerprint["rule_id"] = std::string(rule_id);
  fingerprint["server"] = server;
  fingerprint["session"] = session();
  fingerprint["tool"] = std::string(tool);

  json::Value e = json::Value::object();
  e["plane"] = "mcp";
  e["kind"] = kind_text;
  e["server"] = server;
  e["tool_name"] = std::string(tool);
  e["route"] = "mcp-wrap";
  e["detail"] = std::string(detail);
  e["enforced"] = enforced;
  e["provenance"] = std::string(provenance);
  e["decision_id"] = util::crypto::sha256_hex(json::to_compact(fingerprint));
  e["rule_id"] = std::string(rule_id);
  e["policy_revision"] = revision_;
  e["trace_id"] = trace.trace_id;
  e["span_id"] = trace.parent_span_id;
  const json::Value fields = who.to_report_fields();
  // The identity fields are written last, so one that shares a key with an entry above replaces
  // it.
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

void Governance::event_decision_traced(FlightKind kind, std::string_view tool, std::string_view detail, bool enforced,
                                       std::string_view provenance, std::string_view rule_id,
                                       std::string_view reason_code, const trace::TraceContext& trace,
                                       const identity_ctx::IdentityContext& who) const {
  reporter.report(decision_event(kind, tool, detail, enforced, provenance, rule_id, reason_code, trace, who));
  // The proxy learns the session's labels from these events only after the
  // post; the calls that follow see them at once.
  if (!provenance.empty() || kind == FlightKind::ToolDrift) {
    flight_recorder::FlightEvent seen;
    seen.plane = "mcp";
    seen.kind = kind;
    seen.session = session();
    seen.tool_name = std::string(tool);
    seen.server = server;
    seen.provenance = std::string(provenance);
    (void)own_events_.observe(seen);
  }
  const char* decision = "allow";
  // A denial that was not enforced let the call go on and is recorded as "observe"; every kind
  // other than ToolDenied counts as "allow".
  if (kind == FlightKind::ToolDenied) decision = enforced ? "deny" : "observe";
  telemetry::genai::record_tool_span(session(), server, tool, decision, rule_id);
}

boost::asio::awaitable<void> poll_kill_switch(Governance& g, ChildProcess* child, bool& engaged) {
  auto scope_text = co_await g.reporter.kill_switch_scope();
  if (!scope_text) co_return;
  const auto scope = flight_recorder::KillScope::parse(*scope_text);
  // The flag is stored before anything is reported, so gate_request refuses new messages while the
  // event and the signal are still being handled.
  g.kill_switch.store(scope.halts_tools());
  if (!scope.halts_tools()) {
    // Forgetting the engagement lets a later one be reported and signalled again.
    engaged = false;
    co_return;
  }
  // Later polls that still find the switch engaged stop here; otherwise each would post another
  // event and send another SIGTERM.
  if (engaged) co_return;
  engaged = true;
  const std::string detail = std::string("kill switch (scope ") +
                             (scope == flight_recorder::KillScope::All ? "all" : "tools") + ") reached action plane";
  g.event(FlightKind::KillSwitch, "", detail, true);
  // `child` is null when there is no server process to signal; the stored flag then does the
  // halting alone.
  if (child != nullptr && child->signal_group(SIGTERM))
    ZLOG_WARN("zentu_proxy::mcp::wrap", "kill switch engaged: SIGTERM sent to the MCP server", {"server", g.server});
}

boost::asio::awaitable<void> refresh_session_labels(Governance& g) {
  auto asking = g.reporter.session_labels_answer();
  auto labels = co_await std::move(asking);
  if (labels) g.set_proxy_labels(std::move(*labels));
}

void spawn_kill_switch_poller(const http::Executor& ex, std::shared_ptr<Governance> governance,
                              std::shared_ptr<ChildProcess> child, bool engaged) {
  // The lambda captures nothing and takes its state as a parameter, which is kept in the coroutine
  // frame. Captures would live in the temporary lambda object, which is gone long before the loop
  // ends.
  http::spawn_detached(ex, [](std::shared_ptr<Governance> g) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await refresh_session_labels(*g);
      co_await http::sleep_for(kKillSwitchPollPeriod);
    }
  }(governance));
  // This task sleeps before its first poll because the caller has already made one, and `engaged`
  // carries that poll's result. The copy in the coroutine frame is what poll_kill_switch updates
  // from round to round. `governance` may be moved only here, since the task above needed its own
  // copy.
  http::spawn_detached(ex,
                       [](std::shared_ptr<Governance> g, std::shared_ptr<ChildProcess> child,
                          bool engaged) -> boost::asio::awaitable<void> {
                         for (;;) {
                           co_await http::sleep_for(kKillSwitchPollPeriod);
                           co_await poll_kill_switch(*g, child.get(), engaged);
                         }
                       }(std::move(governance), std::move(child), engaged));
}

boost::asio::awaitable<util::Result<void, std::string>> run(WrapArgs args) {
  // A client or child that goes away is seen as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto ex = co_await boost::asio::this_coro::executor;
  auto built = Governance::create(args, ex);
  if (!built) co_return util::Result<void, std::string>(util::unexpected(built.error()));
  std::shared_ptr<Governance> g = std::move(*built);
  g->event(FlightKind::ToolDiscovery, "", start_detail(g->policy.preset(), args.url.has_value()), false);
  util::Result<void, std::string> outcome;
  if (args.url) {
    // The transport takes `args` by reference. It stays valid because run owns it by value and
    // does not finish before the transport does.
    auto transport = run_streamable_http(g, args);
    outcome = co_await std::move(transport);
  } else {
    auto transport = run_stdio(g, args);
    outcome = co_await std::move(transport);
  }
  // Reached after a failed transport as well as a successful one, so the last events get their
  // time to be posted in both cases.
  co_await g->reporter.drain(kExitDrain);
  co_return outcome;
}

}  // namespace zentu::mcp::wrap
