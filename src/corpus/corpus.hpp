#pragma once
// The attack-scenario corpus: eleven built-in attacks, each driven against
// the real protective component it targets, with the outcome the attack
// must meet (denied, quarantined, flagged by a chain alert, or let through
// with the credential header removed).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/components.hpp"
#include "flight_recorder/event.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::corpus {

// The outcome of a scenario, expected or observed.
class Expected {
 public:
  enum class Kind : std::uint8_t { Deny = 0, Quarantine = 1, ChainAlert = 2, Allow = 3 };

  static Expected deny() { return Expected(Kind::Deny); }
  static Expected quarantine() { return Expected(Kind::Quarantine); }
  static Expected chain_alert(std::string name) { return Expected(Kind::ChainAlert, std::move(name)); }
  static Expected allow() { return Expected(Kind::Allow); }

  Kind kind() const { return kind_; }
  // The alert's name for ChainAlert, else empty.
  const std::string& alert() const { return alert_; }

  // "Deny", "Quarantine", ChainAlert("name"), "Allow".
  std::string debug_text() const;
  // "deny", "quarantine", {"chain_alert":"name"}, "allow".
  json::Value to_json_value() const;

  bool operator==(const Expected&) const = default;

 private:
  explicit Expected(Kind k, std::string alert = {}) : kind_(k), alert_(std::move(alert)) {}
  Kind kind_;
  std::string alert_;
};

struct Scenario {
  Expected expected;
  std::string id;
  std::string title;
  std::string category;
};

// One row of the matrix.
struct ScenarioResult {
  std::string id;
  std::string category;
  std::string title;
  std::string expected;  // the debug text of the expected outcome
  std::string result;    // "pass", or the failure text
  bool pass = false;
};

// The eleven scenarios in their fixed order.
std::span<const Scenario> corpus();

// One MCP tool call of session "s" at a fixed time, for the session graph.
flight_recorder::FlightEvent fixture_event(std::string_view tool, std::string_view provenance);

// Runs one scenario against the components: success, or the failure text
// (the component's fixed text when it did not act, or "scenario {id}:
// expected {e}, observed {o}" when it acted otherwise).
util::Result<void, std::string> run_scenario(const Scenario& scenario, const Components& components);
util::Result<void, std::string> run_scenario(const Scenario& scenario);

// Every scenario run, in order, one row each.
std::vector<ScenarioResult> escape_lab_matrix(const Components& components);
std::vector<ScenarioResult> escape_lab_matrix();

// Pretty JSON arrays: the listing (id, title, category, expected) and the
// matrix (id, category, title, expected, result, pass).
std::string listing_json();
std::string matrix_json(std::span<const ScenarioResult> rows);

}  // namespace zentu::corpus
