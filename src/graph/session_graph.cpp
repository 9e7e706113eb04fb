#include "graph/session_graph.hpp"

#include <algorithm>
#include <utility>

#include "util/unicode.hpp"

namespace zentu::graph {

namespace {

using flight_recorder::FlightKind;

constexpr std::string_view kLabelDestructive = "destructive";
constexpr std::string_view kLabelNetworkEgress = "network_egress";
constexpr std::string_view kLabelSensitiveRead = "sensitive_read";
constexpr std::string_view kLabelSecretOutput = "secret_output";
constexpr std::string_view kLabelCredentialInput = "credential_input";
constexpr std::string_view kLabelToolDrift = "tool_drift";
constexpr std::string_view kLabelUntrustedTool = "untrusted_tool";
constexpr std::string_view kUntrusted[] = {"untrusted_web", "untrusted_repo", "untrusted_tool"};
constexpr std::string_view kSensitive[] = {kLabelSensitiveRead, kLabelSecretOutput};

// std::set<std::string> with lookups by string_view.
using LabelSet = std::set<std::string, std::less<>>;

LabelSet event_labels(const flight_recorder::FlightEvent& ev) {
  LabelSet out;
  std::string_view rest = ev.provenance;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = util::unicode::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ev.kind == FlightKind::ToolDrift) out.emplace(kLabelToolDrift);
  if (ev.kind == FlightKind::Injection) out.emplace(kLabelUntrustedTool);
  return out;
}

template <typename Set>
bool has(const Set& s, std::string_view label) {
  return s.find(label) != s.end();
}

template <typename Set, std::size_t N>
bool has_any(const Set& s, const std::string_view (&labels)[N]) {
  return std::any_of(std::begin(labels), std::end(labels), [&](std::string_view l) { return has(s, l); });
}

// Adds `key` to the raised set; true when it was not there yet.
bool newly_raised(SessionState& st, std::string key) { return st.raised.insert(std::move(key)).second; }

ChainAlert alert(std::string_view rule, const std::string& session, std::string_view severity, std::string evidence) {
  return ChainAlert{std::string(rule), session, std::string(severity), std::move(evidence)};
}

void append_debug_text(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string debug_string(const ChainAlert& a) {
  std::string out = "ChainAlert { rule: ";
  append_debug_text(out, a.rule);
  out += ", session: ";
  append_debug_text(out, a.session);
  out += ", severity: ";
  append_debug_text(out, a.severity);
  out += ", evidence: ";
  append_debug_text(out, a.evidence);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const ChainAlert& a) { return os << debug_string(a); }

SessionGraph::SessionGraph(std::shared_ptr<const util::Clock> clock, std::size_t max_sessions,
                           util::Clock::duration session_idle)
    : clock_(clock),
      sessions_(util::CacheLimits{std::max<std::size_t>(max_sessions, 1), std::nullopt, session_idle},
                std::move(clock)) {}

std::vector<ChainAlert> SessionGraph::observe(const flight_recorder::FlightEvent& ev) {
  std::vector<ChainAlert> alerts;
  if (ev.session.empty() || ev.kind == FlightKind::ChainAlert) return alerts;
  const LabelSet labels = event_labels(ev);

  std::lock_guard lock(mu_);
  const auto state = sessions_.get_or_insert_with(ev.session, [] { return std::make_shared<SessionState>(); });
  SessionState& st = *state;

  if (ev.kind == FlightKind::ToolDrift && !ev.tool_name.empty()) st.drifted_tools.insert(ev.tool_name);

  if (!labels.empty()) {
    std::string line;
    line.reserve(ev.at.size() + ev.plane.size() + ev.tool_name.size() + 16);
    line.append(ev.at).append(" ").append(ev.plane).append(" ").append(ev.tool_name);
    if (!ev.tool_name.empty()) line += ' ';
    line += " [";
    bool first = true;
    for (const auto& l : labels) {
      if (!first) line += ',';
      first = false;
      line += l;
    }
    line += ']';
    st.trail.push_back(std::move(line));
    while (st.trail.size() > kMaxTrail) st.trail.pop_front();
  }

  if ((ev.kind == FlightKind::ToolCall || ev.kind == FlightKind::ToolDenied) && has(st.drifted_tools, ev.tool_name) &&
      newly_raised(st, std::string(kRuleDriftThenExec) + ":" + ev.tool_name)) {
    alerts.push_back(alert(kRuleDriftThenExec, ev.session, kSeverityCritical,
                           "tool '" + ev.tool_name +
                               "' metadata drifted from its pinned baseline and was then invoked "
                               "(server '" +
                               ev.server + "')"));
  }

  if (has(labels, kLabelDestructive)) {
    const auto now = clock_->now();
    st.destructive_times.push_back(now);
    while (!st.destructive_times.empty() && now - st.destructive_times.front() > kDestructiveWindow) {
      st.destructive_times.pop_front();
    }
    // Only whether the newest few fall inside the window matters, so a burst
    // of destructive calls cannot grow the queue.
    while (st.destructive_times.size() > kDestructiveStormCount) st.destructive_times.pop_front();
    if (st.destructive_times.size() >= kDestructiveStormCount && newly_raised(st, std::string(kRuleDestructiveStorm))) {
      alerts.push_back(alert(kRuleDestructiveStorm, ev.session, kSeverityWarning,
                             std::to_string(st.destructive_times.size()) + " destructive/non-idempotent calls within " +
                                 std::to_string(kDestructiveWindow.count()) + "s (latest: '" + ev.tool_name + "')"));
    }
  }

  st.labels.insert(labels.begin(), labels.end());

  if (has(labels, kLabelNetworkEgress)) {
    if (has_any(st.labels, kUntrusted) && has_any(st.labels, kSensitive) &&
        newly_raised(st, std::string(kRuleLethalTrifecta))) {
      std::string evidence = "untrusted content + sensitive data + network egress via '" + ev.tool_name + "': ";
      bool first = true;
      for (const auto& line : st.trail) {
        if (!first) evidence += " \u2192 ";
        first = false;
        evidence += line;
      }
      alerts.push_back(alert(kRuleLethalTrifecta, ev.session, kSeverityCritical, std::move(evidence)));
    }
    if (has(st.labels, kLabelCredentialInput) && newly_raised(st, std::string(kRuleCredentialEgress))) {
      alerts.push_back(alert(kRuleCredentialEgress, ev.session, kSeverityCritical,
                             "credential-bearing input observed earlier in this session, followed by network egress "
                             "via '" +
                                 ev.tool_name + "'"));
    }
  }
  return alerts;
}

std::shared_ptr<SessionState> SessionGraph::find(std::string_view session) const {
  auto found = sessions_.get(std::string(session));
  return found ? std::move(*found) : nullptr;
}

std::vector<std::string> SessionGraph::labels(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto st = find(session);
  if (!st) return {};
  std::set<std::string> out(st->labels.begin(), st->labels.end());
  if (!st->drifted_tools.empty()) out.emplace(kLabelToolDrift);
  return {out.begin(), out.end()};
}

std::vector<std::string> SessionGraph::policy_labels(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto st = find(session);
  if (!st) return {};
  const bool untrusted = has_any(st->labels, kUntrusted);
  std::set<std::string> out;
  for (const auto& l : st->labels) {
    if (l == kLabelSensitiveRead || l == kLabelSecretOutput) {
      if (untrusted) out.emplace(kLabelSensitiveRead);
    } else {
      out.insert(l);
    }
  }
  if (!st->drifted_tools.empty()) out.emplace(kLabelToolDrift);
  return {out.begin(), out.end()};
}

std::vector<std::string> SessionGraph::trail(std::string_view session) const {
  std::lock_guard lock(mu_);
  const auto st = find(session);
  if (!st) return {};
  return {st->trail.begin(), st->trail.end()};
}

std::size_t SessionGraph::session_count() const { return sessions_.size(); }

}  // namespace zentu::graph
