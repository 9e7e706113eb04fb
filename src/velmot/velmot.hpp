#pragma once
// Velmot findings: the records of a velmot feed (newline-delimited JSON, one
// record a line), what a batch of them asks of the kill switch, and the
// flight-recorder drafts that document an ingest. Pure: nothing here touches
// files, the network or shared state, so the control route, the `velmot`
// command and the attack corpus all call the same functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flight_recorder/event.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::velmot {

// One record of the feed. Each text field accepts several keys:
//   record_type  "kind", "type", "record_type"
//   severity     "severity"
//   rule_id      "rule", "ruleId", "rule_id"
//   session      "run_id", "session", "session_id"
//   summary      "title", "message", "summary", "description"
//   agent        "agent", "source_agent"
//   tool         "tool", "observed_command"
struct VelmotRecord {
  std::string record_type;
  std::string severity;
  std::string rule_id;
  std::string session;
  std::string summary;
  std::string agent;
  std::string tool;
  // The whole line as parsed JSON (a "raw" member of the line is replaced).
  std::optional<json::Value> raw;

  // One line: a JSON object (other members ignored; a field given under two
  // of its keys, or a text field that is not a JSON string, refuses the
  // line), or a JSON array read by position in the field order above (at
  // most eight elements, the first seven strings). An empty record type
  // becomes "finding" when there is a severity or a "finding" member, else
  // "event". Nesting may be 128 levels deep, the line itself the first. The
  // error is the reader's text.
  static util::Result<VelmotRecord, std::string> from_json_line(std::string_view line);

  // The record type, ASCII-lower-cased, is "finding", "alert" or "detection".
  bool is_finding() const;
  // 4 critical/fatal, 3 high/error, 2 medium/warn/warning,
  // 1 low/info/informational (ASCII-lower-cased, untrimmed), 0 otherwise.
  std::uint8_t severity_rank() const;
  // A finding of rank 3 or more.
  bool is_actionable() const { return is_finding() && severity_rank() >= 3; }

  bool operator==(const VelmotRecord&) const = default;
};

// What an ingest asks of the kill switch.
class IngestAction {
 public:
  enum Value : std::uint8_t { None = 0, KillTools = 1, KillAll = 2 };

  constexpr IngestAction(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "none", "kill_tools", "kill_all".
  std::string_view as_str() const;
  // "None", "KillTools", "KillAll".
  std::string_view debug_name() const;

 private:
  Value v_;
};

struct IngestSummary {
  std::uint64_t accepted = 0;    // lines read into a record
  std::uint64_t findings = 0;    // accepted records that are findings
  std::uint64_t actionable = 0;  // findings of rank 3 or more
  IngestAction action = IngestAction::None;
  std::string kill_scope = "none";    // "none", "tools" or "all"
  std::vector<std::string> sessions;  // of the actionable findings: non-empty, sorted, unique
  std::vector<std::string> rule_ids;  // of the actionable findings: sorted, unique, "" kept

  // One object without blanks, members in the declared order.
  std::string to_compact_json() const;
  // The same object with two-space indentation.
  std::string to_pretty_json() const;

  bool operator==(const IngestSummary&) const = default;
};

struct Evaluation {
  std::vector<VelmotRecord> records;  // the accepted records, in input order
  IngestSummary summary;
};

// Reads a feed: a byte order mark at its start dropped, lines split at line
// feeds (a carriage return before one belongs to it), trimmed of Unicode white space, blank and unreadable lines
// skipped. A critical actionable finding asks for everything to halt, any
// other actionable finding for tool calls. Never fails.
Evaluation evaluate_ndjson(std::string_view text);

// The drafts that document an ingest: one chain_alert per actionable
// record, in order, then one kill_switch draft when the action is not None.
std::vector<flight_recorder::FlightDraft> flight_drafts_for(std::span<const VelmotRecord> records,
                                                            const IngestSummary& summary);

}  // namespace zentu::velmot
