/*
 * Answers the control API's HTTP requests with coroutines that work from one shared ControlState.
 * A handler that takes a query or body decodes it first, so malformed input is refused before the
 * control token is looked at, and the change itself comes after both checks. Kill switch changes
 * and approval grants also leave an event in the flight recorder, which the dashboard, recorder
 * and session handlers read back. The two posture handlers hand their slow scans and file reads to
 * the blocking pool and await the result, so the coroutine does not do that work itself.
 */
#include "control/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/options.hpp"
#include "control/approvals.hpp"
#include "control/auth.hpp"
#include "control/dashboard.hpp"
#include "flight_recorder/recorder.hpp"
#include "governance/correlate.hpp"
#include "graph/session_graph.hpp"
#include "hook/command.hpp"
#include "hook/install.hpp"
#include "http/extract.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"
#include "posture/doctor.hpp"
#include "posture/pins.hpp"
#include "problem/problem.hpp"
#include "schema/telemetry.hpp"
#include "util/unicode.hpp"

namespace zentu::control {

namespace {

using flight_recorder::FlightDraft;
using flight_recorder::FlightEvent;
using flight_recorder::FlightKind;
using flight_recorder::KillScope;

constexpr std::string_view kJson = "application/json";

http::Response json_reply(std::string body) { return http::Response::bytes(200, std::move(body), kJson); }

std::string_view mode_name(const ControlState& s) { return s.enforcement_mode.name(); }
// Modes other than Enforce are shown as "observe" here, while mode_name gives the mode's own name;
// the two can therefore differ in one answer.
std::string_view kill_switch_mode(const ControlState& s) {
  return s.enforcement_mode == zentu_types::mode::EnforcementMode::Enforce ? "enforce" : "observe";
}

// Starts from an explicit array, so an empty list is written as [] and not as null. The order of
// the input is kept.
json::Value events_value(const std::vector<FlightEvent>& events) {
  json::Value arr = json::Value::array();
  for (const auto& e : events) arr.push_back(e.to_json_value());
  return arr;
}

json::Value texts_value(const std::vector<std::string>& texts) {
  json::Value arr = json::Value::array();
  for (const auto& t : texts) arr.push_back(t);
  return arr;
}

// A typed JSON body as the framework extracts it: 415 without a JSON content
// type, 400 for text that is not JSON, 422 for JSON of the wrong shape.
template <class T>
util::Result<T, http::Response> typed_body(const http::Request& req) {
  // The parsed value is used only for its error, which carries the content type and syntax
  // refusals. The typed read below parses the body text again and can then fail on shape alone.
  auto value = http::json_body(req);
  if (!value) return util::unexpected(std::move(value.error()));
  auto typed = json::read_text<T>(req.body);
  if (!typed) return util::unexpected(http::reject_json_data(typed.error().to_string()));
  return std::move(typed).value();
}

// One field of a form-urlencoded query; exactly one of the targets is set.
struct QueryField {
  std::string_view name;
  std::string* text = nullptr;
  std::optional<std::string>* optional = nullptr;
};

// Fills the fields from the query: unknown keys are ignored, a field given
// twice or a missing required (plain text) field is refused as the framework
// refuses an undecodable query.
std::optional<http::Response> decode_query(const http::Request& req, std::span<QueryField> fields) {
  auto pairs = http::query_pairs(req);
  if (!pairs) return std::move(pairs.error());
  // Marks fields by their index in `fields`, so an empty value such as "tool=" still counts as
  // given and a repeat is caught even when the first value was empty.
  std::vector<bool> seen(fields.size(), false);
  for (auto& [key, value] : *pairs) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return http::reject_query("duplicate field `" + key + "`");
      seen[i] = true;
      // The target pointer that is set decides the rule: `text` makes the field required,
      // `optional` leaves it unset when the key is absent. A field with neither would dereference
      // null here.
      if (fields[i].text) *fields[i].text = std::move(value);
      else *fields[i].optional = std::move(value);
      break;
    }
  }
  // Runs after all pairs are read, since keys may come in any order. The first missing field in
  // declaration order is the one named in the refusal.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].text && !seen[i]) return http::reject_query("missing field `" + std::string(fields[i].name) + "`");
  // No response means success; callers return early when the optional holds one.
  return std::nullopt;
}

util::Result<SessionQuery, http::Response> session_query(const http::Request& req) {
  SessionQuery q;
  // The field points into the local `q`, which decode_query fills in place. A query without the
  // key succeeds and leaves `session` unset, so each caller decides what that means.
  QueryField fields[] = {{"session", nullptr, &q.session}};
  if (auto bad = decode_query(req, fields)) return util::unexpected(std::move(*bad));
  return q;
}

// Holds a ready refusal when the token check fails and is empty when the request may go on.
// Callers must return the refusal before they change anything.
std::optional<http::Response> guard(const ControlState& s, const http::Request& req) {
  return auth::require_control_token(*s.control_token, req.headers);
}

}  // namespace

// An engaging request never yields None, so a misspelt scope widens the stop instead of dropping
// it. {"engaged":true} is read as "all"; {"engaged":false,"scope":"all"} gives None because the
// scope text is not looked at when clearing.
KillScope requested_kill_scope(const KillSwitchBody& body) {
  if (!body.engaged) return KillScope::None;
  KillScope parsed = KillScope::parse(body.scope ? std::string_view(*body.scope) : std::string_view("all"));
  return parsed == KillScope::None ? KillScope(KillScope::All) : parsed;
}

std::string kill_switch_json(const ControlState& s) {
  // Read once, so "engaged" and "scope" describe the same moment even if another request changes
  // the scope meanwhile.
  const KillScope scope = s.flight_recorder->kill_scope();
  json::Value v = json::Value::object();
  v["enforcement_mode"] = std::string(mode_name(s));
  v["engaged"] = scope != KillScope::None;
  v["kill_switch_mode"] = std::string(kill_switch_mode(s));
  // Carries the same value as "enforcement_mode"; both keys are part of the answer.
  v["mode"] = std::string(mode_name(s));
  v["scope"] = std::string(scope.name());
  return json::to_compact(v);
}

// Mirrors the store's upper limit for display: 7200 becomes 3600, while 90 and 0 pass unchanged.
// It does not itself shorten a grant.
std::uint64_t applied_ttl_secs(std::uint64_t ttl_secs) {
  return std::min<std::uint64_t>(ttl_secs, static_cast<std::uint64_t>(approvals::ApprovalStore::kMaxTtl.count()));
}

// ---- metrics, dashboard, icon ----------------------------------------------

http::Task<http::Response> handle_metrics(StatePtr state, http::Request) {
  // This content type names the Prometheus text exposition format, which scrapers use to choose
  // their parser.
  co_return http::Response::bytes(200, state->metrics.gather_to_string(), "text/plain; version=0.0.4; charset=utf-8");
}

http::Task<http::Response> handle_dashboard_page(StatePtr, http::Request) {
  // The page is a view of memory held elsewhere, so it is copied into a string the response can
  // own.
  co_return http::Response::bytes(200, std::string(dashboard::page_html()), "text/html; charset=utf-8");
}

http::Task<http::Response> handle_icon(StatePtr, http::Request) {
  auto resp = http::Response::bytes(200, std::string(dashboard::icon_png()), "image/png");
  // 86400 seconds lets browsers and shared caches reuse the icon for a day without asking again.
  resp.headers.set("cache-control", "public, max-age=86400");
  co_return resp;
}

http::Task<http::Response> handle_dashboard_api(StatePtr state, http::Request) {
  json::Value v = state->metrics.snapshot().to_json();
  // The keys below are added by name, which needs an object; a snapshot of another kind is
  // replaced by an empty one.
  if (!v.is_object()) v = json::Value::object();
  // One read serves both kill switch keys, so they cannot contradict each other.
  const KillScope scope = state->flight_recorder->kill_scope();
  v["kill_switch_engaged"] = scope != KillScope::None;
  v["kill_switch_scope"] = std::string(scope.name());
  v["enforcement_mode"] = std::string(mode_name(*state));
  v["kill_switch_mode"] = std::string(kill_switch_mode(*state));
  v["flight_events"] = events_value(state->flight_recorder->snapshot(50));
  co_return json_reply(json::to_pretty(v));
}

// ---- kill switch -------------------------------------------------------------

http::Task<http::Response> handle_get_kill_switch(StatePtr state, http::Request) {
  co_return json_reply(kill_switch_json(*state));
}

// The new scope is set first, then the event is recorded, and only then is a failed save reported.
// The event is thus offered to the recorder in both cases, because the scope has changed in memory
// either way.
http::Task<http::Response> handle_set_kill_switch(StatePtr state, http::Request req) {
  auto body = typed_body<KillSwitchBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = guard(*state, req)) co_return std::move(*refused);

  const KillScope scope = requested_kill_scope(*body);
  // The outcome is kept for later; returning here on failure would leave a scope change with no
  // event.
  auto stored = state->flight_recorder->set_kill_scope_checked(scope);

  FlightDraft d;
  d.plane = "ops";
  d.kind = FlightKind::KillSwitch;
  d.route = "/api/kill-switch";
  // The word is stored as the event's status and reused in the detail text below, so it must be
  // set before `detail` is built.
  d.cache_status = body->engaged ? "engaged" : "cleared";
  d.detail = "operator " + d.cache_status + " kill switch (scope: " + std::string(scope.name()) + ")";
  d.enforced = true;
  state->flight_recorder->record(std::move(d));

  // The scope applies in memory, but saying 200 would promise that it
  // survives a restart.
  if (!stored)
    co_return problem::problem_response(500, "Persist Failed",
                                        "kill switch set in memory but not persisted: " + stored.error());
  // Reads the scope back from the recorder, so the answer shows the state now in force and not an
  // echo of the request.
  co_return json_reply(kill_switch_json(*state));
}

// ---- flight recorder ---------------------------------------------------------

http::Task<http::Response> handle_flight_recorder(StatePtr state, http::Request) {
  auto events = state->flight_recorder->snapshot(100);
  const KillScope scope = state->flight_recorder->kill_scope();
  json::Value v = json::Value::object();
  v["enforcement_mode"] = std::string(mode_name(*state));
  v["events"] = events_value(events);
  v["kill_switch_engaged"] = scope != KillScope::None;
  v["kill_switch_mode"] = std::string(kill_switch_mode(*state));
  v["kill_switch_scope"] = std::string(scope.name());
  v["persistent"] = state->flight_recorder->is_persistent();
  co_return json_reply(json::to_pretty(v));
}

http::Task<http::Response> handle_flight_recorder_verify(StatePtr state, http::Request) {
  // A failed verification is still answered with 200; clients must look at "ok", not at the status
  // code.
  auto verified = state->flight_recorder->verify();
  json::Value v = json::Value::object();
  if (verified) {
    v["ok"] = true;
    v["verified_events"] = *verified;
    co_return json_reply(json::to_pretty(v));
  }
  // "error" before "ok", as the sorted keys give.
  v["error"] = verified.error();
  v["ok"] = false;
  co_return json_reply(json::to_pretty(v));
}

// Without a session, or with an empty one, the recorder's own full export is sent. With a session,
// the answer is built here from the matching events plus that session's trail and labels from the
// graph.
http::Task<http::Response> handle_flight_recorder_export(StatePtr state, http::Request req) {
  auto q = session_query(req);
  if (!q) co_return std::move(q.error());
  std::string body;
  if (!q->session || q->session->empty()) {
    body = state->flight_recorder->export_json();
  } else {
    const std::string& session = *q->session;
    std::vector<FlightEvent> kept;
    // The largest size_t asks for the snapshot without a practical limit, since filtering a
    // shortened one could miss events of this session. The kept events stay in snapshot order.
    for (auto& e : state->flight_recorder->snapshot(std::numeric_limits<std::size_t>::max()))
      if (e.session == session) kept.push_back(std::move(e));
    json::Value v = json::Value::object();
    v["events"] = events_value(kept);
    v["evidence_trail"] = texts_value(state->session_graph->trail(session));
    v["labels"] = texts_value(state->session_graph->labels(session));
    v["session"] = session;
    body = json::to_pretty(v);
  }
  auto resp = json_reply(std::move(body));
  // Makes a browser save the answer as a file under this name instead of showing it.
  resp.headers.set("content-disposition", "attachment; filename=zentu-flight-recorder.json");
  co_return resp;
}

http::Task<http::Response> handle_mcp_event(StatePtr state, http::Request req) {
  // Checked before deserializing, so a wrong content type or broken JSON gets its own refusal and
  // only a wrong shape reaches the one below.
  if (auto value = http::json_body(req); !value) co_return std::move(value.error());
  auto draft = FlightDraft::deserialize(req.body);
  if (!draft) co_return http::reject_json_data(draft.error().to_string());
  if (auto refused = guard(*state, req)) co_return std::move(*refused);
  auto event = state->flight_recorder->record(std::move(*draft));
  // An empty result means nothing was recorded, so correlation is skipped and no sequence number
  // is reported.
  if (!event) co_return problem::problem_response(503, "Recorder Disabled", "flight recorder is disabled");
  // Works on the stored event and not the draft, so it must follow record().
  governance::correlate(state->correlation, *event);
  std::string out;
  json::ObjectWriter w(out);
  w.member("recorded", true);
  w.member("seq", event->seq);
  // Must come before `out` is moved into the reply, or the object would be sent unfinished.
  w.close();
  co_return json_reply(std::move(out));
}

// ---- approvals ---------------------------------------------------------------

http::Task<http::Response> handle_approval_check(StatePtr state, http::Request req) {
  // Asking whether a call is granted needs no token. Leaving a pending request does, and that
  // happens only when the call is not granted and a non-empty reason is given.
  ApprovalQuery q;
  QueryField fields[] = {{"server", &q.server, nullptr},
                         {"tool", &q.tool, nullptr},
                         {"args_hash", &q.args_hash, nullptr},
                         {"task_id", nullptr, &q.task_id},
                         {"schema_digest", nullptr, &q.schema_digest},
                         {"session", nullptr, &q.session},
                         {"reason", nullptr, &q.reason}};
  if (auto bad = decode_query(req, fields)) co_return std::move(*bad);
  // Absent and empty values become the same empty string here, as they do in
  // handle_approval_grant, so a grant made without a task can be checked without one.
  const std::string task = q.task_id.value_or(""), digest = q.schema_digest.value_or(""),
                    session = q.session.value_or("");
  const bool granted = state->approvals->check(q.server, q.tool, q.args_hash, task, digest, session);
  // A refused token ends the request with the refusal, not with {"granted":false}. A caller
  // without a token should therefore leave the reason out.
  if (!granted && q.reason && !q.reason->empty()) {
    if (auto refused = guard(*state, req)) co_return std::move(*refused);
    state->approvals->note_pending(q.server, q.tool, q.args_hash, task, digest, session, *q.reason);
  }
  co_return json_reply(granted ? R"({"granted":true})" : R"({"granted":false})");
}

http::Task<http::Response> handle_approvals_pending(StatePtr state, http::Request) {
  // With nothing waiting the answer is {"pending":[]}.
  json::Value list = json::Value::array();
  for (const auto& p : state->approvals->pending()) {
    list.push_back(json::Value{{"args_hash", p.args_hash},
                               {"at", p.at},
                               {"reason", p.reason},
                               {"schema_digest", p.schema_digest},
                               {"server", p.server},
                               {"session", p.session},
                               {"task_id", p.task_id},
                               {"tool", p.tool}});
  }
  json::Value v = json::Value::object();
  v["pending"] = std::move(list);
  co_return json_reply(json::to_compact(v));
}

// Stores the grant, records it as an ops event and reports the time that applies. Nothing is
// stored until both the body and the token have passed.
http::Task<http::Response> handle_approval_grant(StatePtr state, http::Request req) {
  auto body = typed_body<approvals::ApprovalGrantBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = guard(*state, req)) co_return std::move(*refused);

  const std::uint64_t requested =
      body->ttl_secs.value_or(static_cast<std::uint64_t>(approvals::ApprovalStore::kDefaultTtl.count()));
  // Used for the event text and the answer, while the store receives the lifetime from
  // body->ttl(). A request for 7200 seconds is thus reported as 3600 in both places.
  const std::uint64_t applied = applied_ttl_secs(requested);
  const std::string task = body->task_id.value_or("");
  state->approvals->grant(body->server, body->tool, body->args_hash, task, body->schema_digest.value_or(""),
                          body->session.value_or(""), body->ttl());

  FlightDraft d;
  d.plane = "ops";
  d.kind = FlightKind::Approval;
  d.session = body->session.value_or("");
  d.task_id = task;
  d.route = "/api/approvals";
  d.tool_name = body->tool;
  d.server = body->server;
  // An empty task is shown as "-" in this text only; the event's own task_id stays empty so that
  // it can still be compared.
  d.detail = "operator granted '" + body->tool + "' on '" + body->server + "' (args " + body->args_hash + ", task " +
             (task.empty() ? std::string("-") : task) + ") for " + std::to_string(applied) + "s";
  state->flight_recorder->record(std::move(d));

  json::Value v = json::Value::object();
  v["granted"] = true;
  v["ttl_secs"] = applied;
  co_return json_reply(json::to_compact(v));
}

// ---- sessions ----------------------------------------------------------------

http::Task<http::Response> handle_session_labels(StatePtr state, http::Request req) {
  auto q = session_query(req);
  if (!q) co_return std::move(q.error());
  // A missing session is not refused: the graph is asked about the empty name, and "session" comes
  // back as an empty string.
  const std::string s = q->session.value_or("");
  json::Value v = json::Value::object();
  v["labels"] = texts_value(state->session_graph->policy_labels(s));
  v["raw_labels"] = texts_value(state->session_graph->labels(s));
  v["session"] = s;
  co_return json_reply(json::to_compact(v));
}

// Gives two different shapes: one session in detail when the query names it, otherwise a list of
// the sessions found in the recorder with their counts.
http::Task<http::Response> handle_session_graph(StatePtr state, http::Request req) {
  auto q = session_query(req);
  if (!q) co_return std::move(q.error());
  auto ring = state->flight_recorder->snapshot(std::numeric_limits<std::size_t>::max());
  const auto& graph = *state->session_graph;
  json::Value v = json::Value::object();
  if (q->session && !q->session->empty()) {
    const std::string& s = *q->session;
    json::Value events = json::Value::array();
    // Walks the snapshot backwards, so events come in the opposite order to those of
    // handle_flight_recorder_export.
    for (auto it = ring.rbegin(); it != ring.rend(); ++it)
      if (it->session == s) events.push_back(it->to_json_value());
    v["events"] = std::move(events);
    v["evidence_trail"] = texts_value(graph.trail(s));
    v["labels"] = texts_value(graph.labels(s));
    v["policy_labels"] = texts_value(graph.policy_labels(s));
    v["session"] = s;
  } else {
    struct Counts {
      std::uint64_t events = 0;
      std::uint64_t chain_alerts = 0;
    };
    // Remembers the order in which sessions first appear, because iterating an unordered_map gives
    // no dependable order. Events for a, b, a, the last a chain alert, list a with 2 events and 1
    // alert, then b with 1 and 0.
    std::vector<std::string> order;
    // The keys are views into the strings held by `ring`, so `ring` must not be changed or moved
    // while this map is in use.
    std::unordered_map<std::string_view, Counts> counts;
    for (const auto& e : ring) {
      // Events without a session belong to no row and are left out of the counts.
      if (e.session.empty()) continue;
      auto [it, fresh] = counts.try_emplace(e.session);
      if (fresh) order.push_back(e.session);
      ++it->second.events;
      if (e.kind == FlightKind::ChainAlert) ++it->second.chain_alerts;
    }
    json::Value sessions = json::Value::array();
    for (const auto& s : order) {
      // Cannot throw: a name enters `order` only when its entry has just been added to `counts`.
      const Counts& c = counts.at(s);
      sessions.push_back(json::Value{{"chain_alerts", c.chain_alerts},
                                     {"events", c.events},
                                     {"labels", texts_value(graph.labels(s))},
                                     {"session", s}});
    }
    v["sessions"] = std::move(sessions);
  }
  co_return json_reply(json::to_pretty(v));
}

// ---- schema telemetry ------------------------------------------------------------

std::uint64_t ingest_schema_telemetry(std::span<const json::Value> events) {
  namespace telemetry = zentu_schema::telemetry;
  constexpr std::size_t kMaxEvents = 256;
  std::uint64_t accepted = 0;
  // The limit is taken with min first because span::first with a count above the size is
  // undefined. Elements past the limit are ignored, not refused.
  for (const auto& e : events.first(std::min(events.size(), kMaxEvents))) {
    if (!e.is_object()) continue;
    auto kind = e.find("kind");
    if (kind == e.end() || !kind->is_string()) continue;
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "validation_latency" || k == "compile_latency") {
      auto d = e.find("duration_ns");
      if (d == e.end()) continue;
      std::uint64_t ns;
      // Accepts both integer forms the parser may produce. A negative number, a fraction such as
      // 1.5 or a string ends in `continue`, so `ns` is never read unset.
      if (d->is_number_unsigned()) ns = d->get<std::uint64_t>();
      else if (d->is_number_integer() && d->get<std::int64_t>() >= 0)
        ns = static_cast<std::uint64_t>(d->get<std::int64_t>());
      else continue;
      if (k == "validation_latency") telemetry::record_validation_latency(telemetry::from_nanos(ns));
      else telemetry::record_compile_latency(telemetry::from_nanos(ns));
      ++accepted;
    } else if (k == "unavailable") {
      auto c = e.find("cause");
      if (c == e.end() || !c->is_string()) continue;
      auto cause = telemetry::parse_cause(c->get_ref<const std::string&>());
      // An unknown cause is skipped without being counted, as is an unknown kind.
      if (!cause) continue;
      telemetry::record_unavailable(*cause);
      ++accepted;
    }
  }
  return accepted;
}

http::Task<http::Response> handle_schema_telemetry(StatePtr state, http::Request req) {
  auto events = typed_body<std::vector<json::Value>>(req);
  if (!events) co_return std::move(events.error());
  if (auto refused = guard(*state, req)) co_return std::move(*refused);
  // Bad elements do not fail the request; a sender learns of them by comparing this number with
  // how many it sent. An empty array gives 0.
  const std::uint64_t accepted = ingest_schema_telemetry(*events);
  std::string out;
  json::ObjectWriter w(out);
  w.member("accepted", accepted);
  w.close();
  co_return json_reply(std::move(out));
}

// ---- posture -------------------------------------------------------------------

http::Task<http::Response> handle_posture(StatePtr state, http::Request) {
  std::string body;
  try {
    // The job is a named local: a temporary inside the co_await expression
    // is destroyed twice by this compiler.
    auto job = [state_dir = state->state_dir ? *state->state_dir : std::string()] {
      return posture::report_json(posture::scan_current_directory(state_dir));
    };
    auto report = co_await state->blocking_pool->run(std::move(job));
    body = std::move(report);
  } catch (const std::exception&) {
    body = "{}";
  }
  co_return json_reply(std::move(body));
}

namespace {

// What the runtime posture reads from files and the database.
struct PostureFiles {
  // Starts as a success with zero events; the job's result or the error path in
  // handle_runtime_posture replaces it.
  util::Result<std::uint64_t, std::string> chain{0};
  json::Value hooks;
  std::uint64_t pinned_servers = 0;
};

bool env_set_not_blank(const char* name) {
  // The null test must come first, as an unset variable gives a null pointer.
  const char* v = std::getenv(name);
  return v && !util::unicode::is_blank(v);
}

// Lower-cased as set, not trimmed: "true", "yes" or "1".
bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  // "TRUE" and "Yes" count as true; " true" with a leading space and "on" do not.
  const std::string lower = util::unicode::ascii_lower(v);
  return lower == "true" || lower == "yes" || lower == "1";
}

}  // namespace

http::Task<http::Response> handle_runtime_posture(StatePtr state, http::Request) {
  // Taken before the pool work is awaited, so the answer shows the scope as it was when the
  // request began, even if it changes during verification.
  const KillScope scope = state->flight_recorder->kill_scope();
  PostureFiles files;
  try {
    // Capturing the shared pointer by value keeps the state alive for as long as the job runs on
    // the pool.
    auto job = [state] {
      PostureFiles f;
      f.chain = state->flight_recorder->verify();
      f.hooks = hook::install::claude_code_hook_status(std::filesystem::path(hook::current_workspace()),
                                                       cli::executable_path_text());
      // Without a usable state directory no pins are loaded and the count stays 0.
      if (state->state_dir && !util::unicode::is_blank(*state->state_dir))
        f.pinned_servers = posture::pins::load(std::string(util::unicode::trim(*state->state_dir))).servers.size();
      return f;
    };
    files = co_await state->blocking_pool->run(std::move(job));
  } catch (const std::exception& e) {
    // Gives the same keys as a finished job would, so the answer keeps its shape. `files` is
    // assigned only on success, so pinned_servers is still 0 here.
    files.chain = util::unexpected(std::string("verification did not finish: ") + e.what());
    files.hooks = json::Value{{"installed", false}, {"settings", json::Value::array()}};
  }

  json::Value features = json::Value::object();
  features["budget_block"] = state->budget_block;
  features["budget_limit_tokens"] = state->session_token_budget;
  features["chain_auto_kill"] = state->correlation.chain_auto_kill;
  features["flight_persistent"] = state->flight_recorder->is_persistent();
  features["flight_recorder"] = state->flight_recorder->is_enabled();
  features["injection_block"] = state->injection_block;
  features["injection_scan"] = state->enable_injection_scan;
  features["tool_loop_threshold"] = state->tool_loop_threshold;

  json::Value chain = json::Value::object();
  // Either a count or an error message is present, never both, matching
  // handle_flight_recorder_verify.
  if (files.chain) {
    chain["ok"] = true;
    chain["verified_events"] = *files.chain;
  } else {
    chain["error"] = files.chain.error();
    chain["ok"] = false;
  }

  json::Value kill = json::Value::object();
  kill["engaged"] = scope != KillScope::None;
  kill["mode"] = std::string(kill_switch_mode(*state));
  kill["scope"] = std::string(scope.name());

  json::Value mcp = json::Value::object();
  mcp["pinned_servers"] = files.pinned_servers;
  // The environment is read on each request, and only whether the variable is set to something is
  // reported, not its value.
  mcp["task_envelope_configured"] = env_set_not_blank("ZENTU_TASK_ENVELOPE");
  mcp["task_required"] = env_true("ZENTU_TASK_REQUIRED");

  // A single snapshot feeds all the counters below, so they are not gathered by separate calls.
  const auto counters = zentu_schema::telemetry::snapshot();
  json::Value unavailable = json::Value::object();
  unavailable["deadline"] = counters.unavailable_deadline;
  unavailable["pool_init"] = counters.unavailable_pool_init;
  unavailable["queue_full"] = counters.unavailable_queue_full;
  unavailable["worker_panic"] = counters.unavailable_worker_panic;
  json::Value schema = json::Value::object();
  schema["compile_samples"] = counters.compile_count;
  schema["queue_saturated"] = counters.queue_saturated;
  schema["unavailable"] = std::move(unavailable);
  schema["validation_samples"] = counters.validation_count;

  json::Value v = json::Value::object();
  v["enforcement_mode"] = std::string(mode_name(*state));
  v["features"] = std::move(features);
  v["flight_chain"] = std::move(chain);
  // Moved out, so `files.hooks` must not be read after this line.
  v["hooks"] = std::move(files.hooks);
  v["kill_switch"] = std::move(kill);
  v["mcp"] = std::move(mcp);
  v["schema_validation"] = std::move(schema);
  co_return json_reply(json::to_pretty(v));
}

}  // namespace zentu::control
