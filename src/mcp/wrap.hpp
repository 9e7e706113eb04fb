#pragma once
// `mcp-wrap`: the decision state of one wrapper process (Governance), the
// request gate every client message passes, the events every decision
// becomes, the kill-switch poller, and the command's entry `run`.
//
// The tool-call gate (`gate_tool_call`) and the secret scan of tool results
// (`scan_tool_output`) are defined in tool_gate.cpp, the tool-list
// processing (`process_tools_list_response`) in tool_list.cpp; the relays
// call them at their places.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "flight_recorder/event.hpp"
#include "graph/session_graph.hpp"
#include "http/runtime.hpp"
#include "identity_ctx/identity_ctx.hpp"
#include "json/json.hpp"
#include "mcp/list_cache.hpp"
#include "mcp/report.hpp"
#include "mcp/task_gate.hpp"
#include "mcp/trace.hpp"
#include "mcp/wrap_args.hpp"
#include "policy/engine.hpp"
#include "schema/validate.hpp"
#include "types/mode.hpp"
#include "util/result.hpp"

namespace zentu::mcp::wrap {

// JSON-RPC error codes of the wrapper's refusals.
inline constexpr std::int64_t kParseErrorCode = -32700;
inline constexpr std::int64_t kInvalidParamsCode = -32602;  // schema refusals
inline constexpr std::int64_t kUnreachableCode = -32000;    // HTTP upstream down
inline constexpr std::int64_t kRefusedCode = -32001;        // every other refusal
inline constexpr std::int64_t kKillSwitchCode = -32050;

inline constexpr std::string_view kKillSwitchMessage = "[ZENTU KILL SWITCH] tool execution halted by operator";

// A refused message: the code and message of its JSON-RPC error reply.
struct Refusal {
  std::int64_t code = kRefusedCode;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The methods the wrapper relays: the listed ones, and every method that
// begins with "notifications/" or "tasks/" (exact, case-sensitive). None
// when `method` may pass; otherwise the -32001 refusal naming it.
std::optional<Refusal> check_method_allowlist(std::string_view method);

// tools/list, prompts/list, resources/list, resources/read,
// resources/templates/list and server/discover.
bool is_cacheable_method(std::string_view method);

// A value behind its own short lock; a holder never awaits while holding it.
template <typename T>
class Locked {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Access(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Access lock() { return Access(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

// A tools/call whose policy decision is "ask": the approval question the
// gate still has to put to the control API, and what its events carry.
struct ApprovalQuestion {
  std::string tool;
  std::string args_hash;
  std::string schema_digest;
  std::string rule_id;
  std::string reason;
  std::string provenance;
  trace::TraceContext trace;
  identity_ctx::IdentityContext who;
};

// The decision state of one wrapper process, shared by its relay, pump,
// HTTP transport and kill-switch poller. Held tables, when held together,
// are taken in the order tool_schemas, admitted_schemas, quarantined.
class Governance {
 public:
  // Loads the policy (workspace and state directory), reads the enforcement
  // mode (ZENTU_MODE, else ZENTU_ENFORCEMENT_MODE, blank counting as unset,
  // else enforce), builds the task gate, creates the reporter (posting on
  // `ex`) with schema telemetry attached, and the identity. The error text
  // of a policy or task gate that cannot be built.
  static util::Result<std::shared_ptr<Governance>, std::string> create(const WrapArgs& args, const http::Executor& ex);

  const std::string server;
  const policy::PolicyEngine policy;
  const std::string state_dir;
  const report::Reporter reporter;
  // The process's identity, and per call the request's `_meta` over it.
  const identity_ctx::AgentIdentity identity;
  const task_gate::TaskGate task_gate;
  // Set and cleared only by the kill-switch poller.
  std::atomic<bool> kill_switch{false};
  list_cache::ListResultCache list_cache;
  // Tools whose calls are refused: drifted from their pin, or (enforcing)
  // listed with an input schema that was not admitted.
  Locked<std::set<std::string, std::less<>>> quarantined;
  // Tool name → the raw inputSchema last listed.
  Locked<std::map<std::string, json::Value, std::less<>>> tool_schemas;
  // Tool name → its admitted schema, shared so that a call takes it without
  // copying the schema.
  Locked<std::map<std::string, std::shared_ptr<const zentu_schema::validate::AdmittedSchema>, std::less<>>>
      admitted_schemas;
  const zentu_types::mode::EnforcementMode mode;
  const bool enforce;  // the enforcing mode
  const bool active;   // any mode but disabled

  const std::string& session() const { return reporter.session(); }

  // The first gate of every client message with a method (in HTTP mode of
  // every message): the kill switch (-32050, every method), then the
  // method allow-list.
  std::optional<Refusal> gate_request(std::string_view method) const;

  // The tool-call gate of a tools/call request that passed gate_request:
  // none when the call may reach the server. In order, the first refusal
  // ending it: the size of the arguments, the kill switch, the quarantine,
  // the admitted schema, the task envelope, then the policy with its
  // approval grants. `message` must live until the gate has finished.
  //
  // Nothing in it waits for the control API but the approval question of an
  // "ask" decision. With `deferred`, that question is not asked: it is put
  // there and the gate answers none; the caller then asks it with
  // `ask_approval`, so that other calls need not wait for the answer.
  boost::asio::awaitable<std::optional<Refusal>> gate_tool_call(const json::Value& message,
                                                                std::optional<ApprovalQuestion>* deferred = nullptr);
  // Asks the control API for a grant: none when one matched, else the
  // approval refusal. Reports the outcome either way.
  boost::asio::awaitable<std::optional<Refusal>> ask_approval(ApprovalQuestion question) const;
  // The policy's deny rules over what resources/read and prompts/get name:
  // the URI, or the prompt's name and arguments. The deny refusal of a tool
  // call, in every mode; none when no deny rule matches (no approval is
  // asked for these methods).
  std::optional<Refusal> gate_resource_or_prompt(std::string_view method, const json::Value& params) const;

  // The session's data labels as the policy tests them, without waiting:
  // the proxy's last answer (kept warm by the poller), with the labels this
  // wrapper's own events have added since.
  std::vector<std::string> session_labels() const;
  // Stores the proxy's answer.
  void set_proxy_labels(std::vector<std::string> labels);
  // Rewrites a tools/list reply in place before the client sees it: pins
  // each tool, drops and quarantines drifted ones, admits each input schema
  // (enforcing: a tool whose schema is refused or missing is dropped and
  // quarantined). Never fails; problems become events.
  void process_tools_list_response(json::Value& reply);
  // Reports credential material in the reply to a forwarded tools/call;
  // changes nothing.
  void scan_tool_output(std::string_view tool, std::string_view reply_text);

  // A decision without rule, trace or call identity.
  void event(flight_recorder::FlightKind kind, std::string_view tool, std::string_view detail, bool enforced) const;
  // Posts the wrapper event of a decision (with its decision id, the
  // policy revision, the trace ids and `identity`'s fields) and records the
  // tool span. `reason_code` enters the decision id only.
  void event_decision_traced(flight_recorder::FlightKind kind, std::string_view tool, std::string_view detail,
                             bool enforced, std::string_view provenance, std::string_view rule_id,
                             std::string_view reason_code, const trace::TraceContext& trace,
                             const identity_ctx::IdentityContext& identity) const;

  // The event object that event_decision_traced posts, without `session`
  // (the reporter adds it).
  json::Value decision_event(flight_recorder::FlightKind kind, std::string_view tool, std::string_view detail,
                             bool enforced, std::string_view provenance, std::string_view rule_id,
                             std::string_view reason_code, const trace::TraceContext& trace,
                             const identity_ctx::IdentityContext& identity) const;

  // Records a response withheld because it answers no request waiting in
  // its direction ("server" or "client").
  void withheld_response(std::string_view from, const json::Value& id) const;

  Governance(std::string server, policy::PolicyEngine policy, std::string state_dir, report::Reporter reporter,
             identity_ctx::AgentIdentity identity, task_gate::TaskGate task_gate,
             zentu_types::mode::EnforcementMode mode);

 private:
  // The policy does not change for the life of the process, nor its digest.
  const std::string revision_;
  mutable std::mutex labels_mu_;
  std::vector<std::string> proxy_labels_;
  // The labels of this wrapper's own events, kept as the proxy keeps them.
  mutable graph::SessionGraph own_events_;
};

// The enforcement mode of a wrapper process from its environment.
zentu_types::mode::EnforcementMode mode_from_env();

// "mcp-wrap started (policy preset: <preset>, mode: stdio|http)".
std::string start_detail(std::string_view preset, bool http);

class ChildProcess;

// Asks the proxy for the session's labels once and keeps the answer; no
// answer keeps the last one.
boost::asio::awaitable<void> refresh_session_labels(Governance& governance);

// Asks the proxy for the kill-switch scope once: the flag follows every
// answer (tools or all set it; llm, none or anything else clear it); a new
// engagement is reported once and the child, when there is one, gets
// SIGTERM. No answer changes nothing. `engaged` is the poller's memo.
boost::asio::awaitable<void> poll_kill_switch(Governance& governance, ChildProcess* child, bool& engaged);

// The poller: every 3 seconds, for the life of the process, the kill-switch
// scope and the session's labels, each in a task of its own so that a slow
// answer to one does not hold the other. The first kill-switch poll is the
// caller's (before the first client line is relayed); the first labels are
// asked at once.
void spawn_kill_switch_poller(const http::Executor& ex, std::shared_ptr<Governance> governance,
                              std::shared_ptr<ChildProcess> child, bool engaged);

inline constexpr std::chrono::seconds kKillSwitchPollPeriod{3};

// The command: success (exit code 0) or an error text (exit code 1). Builds
// the governance state, reports the start, runs the transport, and before
// it returns waits (at most 2 seconds) for the events still being posted.
boost::asio::awaitable<util::Result<void, std::string>> run(WrapArgs args);

// The transports `run` hands over to: the server as a child process on
// standard input and output, or (with --url) over Streamable HTTP.
boost::asio::awaitable<util::Result<void, std::string>> run_stdio(std::shared_ptr<Governance> governance,
                                                                  const WrapArgs& args);
boost::asio::awaitable<util::Result<void, std::string>> run_streamable_http(std::shared_ptr<Governance> governance,
                                                                            const WrapArgs& args);

inline constexpr std::chrono::seconds kExitDrain{2};

}  // namespace zentu::mcp::wrap
