/*
 * Turns newline-delimited JSON text into records, a batch summary with a kill action, and the
 * flight-recorder drafts that describe both. evaluate_ndjson passes each non-blank line to
 * VelmotRecord::from_json_line, which fills the text fields from an object by key or from an array
 * by position, then it tallies the findings and picks the action. flight_drafts_for runs
 * afterwards, on those records and the finished summary. No state outlives a call, so the results
 * depend on the arguments alone.
 */
#include "velmot/velmot.hpp"

#include <algorithm>
#include <array>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/unicode.hpp"

namespace zentu::velmot {

namespace {

using flight_recorder::FlightDraft;
using flight_recorder::FlightKind;

// The text fields in declaration order (also the order of the array form),
// each with the keys a line may give it under.
struct TextField {
  std::string_view name;
  std::string VelmotRecord::*member;
  // The first empty slot ends the key search, so used keys must be packed at the front.
  std::array<std::string_view, 4> keys;  // unused slots empty
};

// An entry's index is its position in the array form, so reordering the rows changes how array
// lines are read.
constexpr std::array<TextField, 7> kTextFields = {{
    {"record_type", &VelmotRecord::record_type, {"kind", "type", "record_type", {}}},
    {"severity", &VelmotRecord::severity, {"severity", {}, {}, {}}},
    {"rule_id", &VelmotRecord::rule_id, {"rule", "ruleId", "rule_id", {}}},
    {"session", &VelmotRecord::session, {"run_id", "session", "session_id", {}}},
    {"summary", &VelmotRecord::summary, {"title", "message", "summary", "description"}},
    {"agent", &VelmotRecord::agent, {"agent", "source_agent", {}, {}}},
    {"tool", &VelmotRecord::tool, {"tool", "observed_command", {}, {}}},
}};

constexpr std::string_view kRecordName = "struct VelmotRecord";
// Only lines nested deeper than this are invalid.
constexpr int kMaxLineDepth = 128;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string not_a_string(const json::Value& v) { return json::detail::invalid_type(json::describe(v), "a string"); }

// Copies the known text fields out of the object. A field with no matching key keeps its empty
// string, and a JSON null under a key is refused like any other non-string.
util::Result<void, std::string> read_object(const json::Value& obj, VelmotRecord& r) {
  for (const auto& f : kTextFields) {
    // Points into obj and serves as the "already seen" mark: with both "kind" and "type" present,
    // the second hit refuses the line even if the values are equal.
    const json::Value* found = nullptr;
    for (std::string_view key : f.keys) {
      if (key.empty()) break;
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      if (found) return util::unexpected("duplicate field `" + std::string(f.name) + "`");
      found = &*it;
    }
    if (!found) continue;
    if (!found->is_string()) return util::unexpected(not_a_string(*found));
    r.*f.member = found->get_ref<const std::string&>();
  }
  return {};
}

// Short arrays are accepted and leave the remaining fields empty: ["alert","high"] sets
// record_type and severity only.
util::Result<void, std::string> read_array(const json::Value& arr, VelmotRecord& r) {
  constexpr std::size_t kElements = kTextFields.size() + 1;  // the seven texts and raw
  if (arr.size() > kElements)
    return util::unexpected(json::detail::invalid_length(arr.size(), std::string(kRecordName) + " with " +
                                                                         std::to_string(kElements) + " elements"));
  // Stops after the seven texts; an eighth element may be of any type and is not examined here.
  for (std::size_t i = 0; i < arr.size() && i < kTextFields.size(); ++i) {
    if (!arr[i].is_string()) return util::unexpected(not_a_string(arr[i]));
    r.*kTextFields[i].member = arr[i].get_ref<const std::string&>();
  }
  return {};
}

}  // namespace

util::Result<VelmotRecord, std::string> VelmotRecord::from_json_line(std::string_view line) {
  auto parsed = json::detail::parse_to_depth(line, kMaxLineDepth);
  if (!parsed) return util::unexpected(parsed.error().to_string());
  VelmotRecord r;
  bool finding_member = false;
  if (parsed->is_object()) {
    if (auto read = read_object(*parsed, r); !read) return util::unexpected(std::move(read.error()));
    // Presence alone counts, so "finding": null or false also sets this.
    finding_member = parsed->contains("finding");
  } else if (parsed->is_array()) {
    if (auto read = read_array(*parsed, r); !read) return util::unexpected(std::move(read.error()));
  } else {
    return util::unexpected(json::detail::invalid_type(json::describe(*parsed), std::string(kRecordName)));
  }
  // An empty severity counts as absent, while any other text makes a finding: {"severity":"low"}
  // becomes a finding of rank 1, which is not actionable.
  if (r.record_type.empty()) r.record_type = !r.severity.empty() || finding_member ? "finding" : "event";
  // Must come after the last read of the parsed value, since the move empties it. The text fields
  // are already copies.
  r.raw = std::move(*parsed);
  return r;
}

bool VelmotRecord::is_finding() const {
  const std::string t = util::unicode::ascii_lower(record_type);
  return t == "finding" || t == "alert" || t == "detection";
}

// Matching is exact after lower-casing: "HIGH" gives 3, but "high " with a trailing blank gives 0.
std::uint8_t VelmotRecord::severity_rank() const {
  const std::string s = util::unicode::ascii_lower(severity);
  if (s == "critical" || s == "fatal") return 4;
  if (s == "high" || s == "error") return 3;
  if (s == "medium" || s == "warn" || s == "warning") return 2;
  if (s == "low" || s == "info" || s == "informational") return 1;
  return 0;
}

std::string_view IngestAction::as_str() const {
  switch (v_) {
    case KillTools: return "kill_tools";
    case KillAll: return "kill_all";
    case None: break;
  }
  // None leaves the switch by break and ends here, so the function returns a name on every path.
  return "none";
}

std::string_view IngestAction::debug_name() const {
  switch (v_) {
    case KillTools: return "KillTools";
    case KillAll: return "KillAll";
    case None: break;
  }
  return "None";
}

std::string IngestSummary::to_compact_json() const {
  // Appends a JSON array of strings to out; an empty list gives [].
  auto texts = [](std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(list[i], out);
    }
    out.push_back(']');
  };
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(out);
  w.member("accepted", accepted);
  w.member("findings", findings);
  w.member("actionable", actionable);
  w.member("action", action.as_str());
  w.member("kill_scope", kill_scope);
  texts(w.key("sessions"), sessions);
  texts(w.key("rule_ids"), rule_ids);
  w.close();
  return out;
}

// Built from the compact text, so a member added there appears in both forms.
std::string IngestSummary::to_pretty_json() const { return json::pretty_from_compact(to_compact_json()); }

Evaluation evaluate_ndjson(std::string_view text) {
  Evaluation ev;
  IngestSummary& s = ev.summary;
  // A refused line is dropped together with its error text, so it shows only as a record missing
  // from the accepted count.
  auto take = [&](std::string_view line) {
    line = util::unicode::trim(line);
    if (line.empty()) return;
    auto record = VelmotRecord::from_json_line(line);
    if (record) ev.records.push_back(std::move(*record));
  };
  // Editors that write UTF-8 with a byte order mark put it before the first line.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // The last line may lack a line feed. Text that ends in one leaves start equal to the size,
    // and the loop ends without an extra line.
    if (lf == std::string_view::npos) {
      take(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    take(text.substr(start, end - start));
    start = lf + 1;
  }

  s.accepted = ev.records.size();
  bool critical = false;
  for (const auto& r : ev.records) {
    if (!r.is_finding()) continue;
    ++s.findings;
    const std::uint8_t rank = r.severity_rank();
    // The same threshold as is_actionable, which flight_drafts_for uses. Change both together, or
    // the actionable count and the drafts will disagree.
    if (rank < 3) continue;
    ++s.actionable;
    // One rank 4 finding decides the whole batch, wherever it stands: ranks 3, 4, 3 give KillAll
    // with actionable 3.
    critical = critical || rank == 4;
    if (!r.session.empty()) s.sessions.push_back(r.session);
    s.rule_ids.push_back(r.rule_id);
  }
  if (critical) {
    s.action = IngestAction::KillAll;
    s.kill_scope = "all";
  } else if (s.actionable > 0) {
    s.action = IngestAction::KillTools;
    s.kill_scope = "tools";
  }
  // std::unique removes only adjacent repeats, so the sort must come first: b, a, b becomes a, b.
  // The records themselves keep their input order.
  for (auto* list : {&s.sessions, &s.rule_ids}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return ev;
}

// The action is taken from the summary and not recomputed, so pass the summary that was made from
// these same records.
std::vector<FlightDraft> flight_drafts_for(std::span<const VelmotRecord> records, const IngestSummary& summary) {
  std::vector<FlightDraft> drafts;
  const bool acting = summary.action != IngestAction::None;
  for (const auto& r : records) {
    if (!r.is_actionable()) continue;
    FlightDraft d;
    d.plane = "ops";
    d.kind = FlightKind::ChainAlert;
    // A record without a session is filed under "velmot", so the draft's session is not left
    // empty.
    d.session = r.session.empty() ? std::string("velmot") : r.session;
    d.rule_id = r.rule_id;
    d.tool_name = r.tool;
    d.provenance = "velmot";
    d.detail = "velmot finding severity=" + r.severity + " rule=" + r.rule_id + " \u2014 " + r.summary;
    d.enforced = acting;
    drafts.push_back(std::move(d));
  }
  if (acting) {
    FlightDraft d;
    d.plane = "ops";
    d.kind = FlightKind::KillSwitch;
    // The lists are sorted, so front() is the smallest value in byte order, not that of the first
    // finding. If any actionable finding had no rule, "" sorts first and the draft's rule_id is
    // empty.
    d.session = summary.sessions.empty() ? std::string("velmot") : summary.sessions.front();
    d.rule_id = summary.rule_ids.empty() ? std::string() : summary.rule_ids.front();
    d.provenance = "velmot";
    d.detail = "velmot ingest engaged kill scope " + summary.kill_scope + " (" + std::to_string(summary.actionable) +
               " actionable findings)";
    d.enforced = true;
    drafts.push_back(std::move(d));
  }
  return drafts;
}

}  // namespace zentu::velmot
