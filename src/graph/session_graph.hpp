#pragma once
// Per-session memory of what recorded events carried (data labels, a short
// trail, drifted tools, recent destructive calls) and the chain alerts that
// fire when a dangerous sequence completes within one session.
//
// Single calls can each look harmless while their sequence is an attack:
// untrusted content, then a read of sensitive data, then a network call.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flight_recorder/event.hpp"
#include "util/bounded_cache.hpp"
#include "util/clock.hpp"

namespace zentu::graph {

inline constexpr std::string_view kRuleDriftThenExec = "drift-then-exec";
inline constexpr std::string_view kRuleDestructiveStorm = "destructive-storm";
inline constexpr std::string_view kRuleLethalTrifecta = "lethal-trifecta";
inline constexpr std::string_view kRuleCredentialEgress = "credential-egress";

inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";

struct ChainAlert {
  std::string rule;
  std::string session;   // the session of the event that completed the chain
  std::string severity;  // "critical" or "warning"
  std::string evidence;

  bool operator==(const ChainAlert&) const = default;
};

// ChainAlert { rule: "...", session: "...", severity: "...", evidence: "..." }
std::string debug_string(const ChainAlert& a);
std::ostream& operator<<(std::ostream& os, const ChainAlert& a);

struct SessionState {
  // Arrival of "destructive" events, oldest first, within the storm window.
  std::deque<util::Clock::time_point> destructive_times;
  std::deque<std::string> trail;              // one line per labelled event, oldest first
  std::set<std::string, std::less<>> labels;  // every label the session carried; only grows
  std::set<std::string, std::less<>> drifted_tools;
  std::set<std::string, std::less<>> raised;  // keys of alerts already raised
};

class SessionGraph {
 public:
  static constexpr std::size_t kMaxTrail = 12;
  static constexpr std::chrono::seconds kDestructiveWindow{120};
  static constexpr std::size_t kDestructiveStormCount = 3;
  // Session texts come from clients, so the map is bounded: the least
  // recently used session goes when it is full, and a session unused for a
  // day is dropped.
  static constexpr std::size_t kMaxSessions = 10000;
  static constexpr std::chrono::seconds kSessionIdle{86400};

  explicit SessionGraph(std::shared_ptr<const util::Clock> clock = util::SteadyClock::shared(),
                        std::size_t max_sessions = kMaxSessions, util::Clock::duration session_idle = kSessionIdle);

  SessionGraph(const SessionGraph&) = delete;
  SessionGraph& operator=(const SessionGraph&) = delete;

  // Takes in one recorded event and returns the alerts it raised, in the
  // order the rules are tested. Each alert fires at most once per session.
  std::vector<ChainAlert> observe(const flight_recorder::FlightEvent& event);

  // The session's labels (plus "tool_drift" when a tool drifted), sorted.
  std::vector<std::string> labels(std::string_view session) const;
  // The labels as policy rules test them: "sensitive_read" stands for
  // sensitive data only when untrusted content met it in the session.
  std::vector<std::string> policy_labels(std::string_view session) const;
  // The session's trail, oldest first.
  std::vector<std::string> trail(std::string_view session) const;

  // The number of sessions held.
  std::size_t session_count() const;

 private:
  std::shared_ptr<SessionState> find(std::string_view session) const;

  std::shared_ptr<const util::Clock> clock_;
  // Serialises every read and change of the session states.
  mutable std::mutex mu_;
  mutable util::BoundedCache<std::string, std::shared_ptr<SessionState>> sessions_;
};

}  // namespace zentu::graph
