/*
 * Turns decisions into JSON text, generic JSON values and chain hashes. The list
 * ZENTU_FLIGHT_DRAFT_FIELDS drives the writers, so a field's place in it fixes its place in the
 * JSON text and in the hashed text. A draft becomes an event through from_draft; compute_hash
 * gives the final hash only once schema_version, seq, at and prev_hash are set, since hash_input
 * reads all four. The hashed text and the written JSON share the put overloads, so a change to how
 * one of them formats a value also changes the hashes of events already stored.
 */
#include "flight_recorder/event.hpp"

#include "util/crypto.hpp"

#include <array>
#include <charconv>

#include "json/json.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace zentu::flight_recorder {

namespace {

// Indexed by the enum's numeric value, so the order must match FlightKind: ToolCall is 12 and
// finds "tool_call". The names are also hashed and parsed back, so renaming one breaks the reading
// and the verification of older records.
constexpr std::array<std::string_view, kFlightKindCount> kKindNames = {
    "request",    "cache_hit",   "cache_miss", "circuit_open", "tool_loop", "tool_storm",
    "rate_limit", "budget",      "injection",  "kill_switch",  "observe",   "tool_discovery",
    "tool_call",  "tool_denied", "tool_drift", "chain_alert",  "approval",  "posture_finding",
};

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so 24 bytes suffice and the conversion cannot fail;
  // that is why ec is ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

// One field as a JSON value, by its type.
void put(std::string& out, const std::string& v) { write_json_string(out, v); }
void put(std::string& out, FlightKind v) { write_json_string(out, kind_name(v)); }
void put(std::string& out, std::uint64_t v) { append_u64(out, v); }
// The narrower integers need their own overloads: without them a call would be ambiguous between
// the 64-bit and bool versions.
void put(std::string& out, std::uint32_t v) { append_u64(out, v); }
void put(std::string& out, std::uint16_t v) { append_u64(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }

json::Value value_of(const std::string& v) { return v; }
json::Value value_of(FlightKind v) { return std::string(kind_name(v)); }
json::Value value_of(std::uint64_t v) { return v; }
// Widened so that the integer members all enter the value as 64-bit unsigned numbers.
json::Value value_of(std::uint32_t v) { return static_cast<std::uint64_t>(v); }
json::Value value_of(std::uint16_t v) { return static_cast<std::uint64_t>(v); }
json::Value value_of(bool v) { return v; }

// Calls f(name, value) for each of the 36 event members in declaration order.
template <typename F>
void for_each_member(const FlightEvent& e, F&& f) {
  f("schema_version", e.schema_version);
  f("seq", e.seq);
  f("at", e.at);
#define ZENTU_X(type, name) f(#name, e.name);
  ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
  f("prev_hash", e.prev_hash);
  f("hash", e.hash);
}

}  // namespace

std::string_view kind_name(FlightKind k) {
  const auto i = static_cast<std::size_t>(k);
  // A number outside the table, such as 18, reads as "observe" instead of indexing past the end.
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("observe");
}

util::Result<FlightKind, std::string> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) return static_cast<FlightKind>(i);
  }
  std::string msg = "unknown variant `";
  msg.append(text);
  msg += "`, expected one of ";
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg.append(kKindNames[i]);
    msg += '`';
  }
  return util::unexpected(std::move(msg));
}

KillScope KillScope::parse(std::string_view text) {
  // " Tools " becomes "tools" here, so the comparisons below need only the lower-case forms.
  const std::string t = util::unicode::ascii_lower(util::unicode::trim(text));
  if (t == "llm") return Llm;
  if (t == "tools") return Tools;
  if (t == "all") return All;
  return None;
}

std::string_view KillScope::name() const {
  switch (v_) {
    case Llm: return "llm";
    case Tools: return "tools";
    case All: return "all";
    case None: break;
  }
  return "none";
}

std::string now_rfc3339() { return util::time::format_rfc3339_millis(util::time::now()); }

std::string_view default_plane() { return "llm"; }

void write_json_string(std::string& out, std::string_view s) { json::write_string(s, out); }

FlightEvent FlightEvent::from_draft(FlightDraft&& d) {
  FlightEvent e;
// Moves field by field by name, so both structs must declare each listed field. The recorder's own
// fields keep their defaults: zero numbers and empty strings.
#define ZENTU_X(type, name) e.name = std::move(d.name);
  ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
  return e;
}

std::string FlightEvent::hash_input() const {
  std::string out;
  out.reserve(prev_hash.size() + 512 + detail.size() + session.size());
  // The previous hash stands before the array with no separator, which ties this event to its
  // predecessor.
  out += prev_hash;
  out += '[';
  bool first = true;
  auto elem = [&](const auto& v) {
    if (!first) out += ',';
    first = false;
    put(out, v);
  };
  // Positions of the draft fields that older layouts lack.
  constexpr std::size_t kTraceId = 9, kSpanId = 10, kIdentityFirst = 11, kIdentityLast = 14;
  // Versions above 2 use layout 2, but the real number is still hashed: version 3 writes 3 as the
  // first element. Version 0 leaves the number out.
  const std::uint16_t layout = schema_version >= 2 ? 2 : schema_version;
  if (layout >= 1) elem(schema_version);
  elem(seq);
  elem(at);
  std::size_t index = 0;
  auto draft_field = [&](const auto& v) {
    // The index advances for skipped fields too, so it stays the position in the field list.
    // Layout 2 hashes 34 elements, layout 1 drops the four identity fields for 30, and layout 0
    // also drops both trace fields and the version for 27. Inserting a field before position 15
    // would shift these constants' meaning.
    const std::size_t i = index++;
    if (layout < 2 && i >= kIdentityFirst && i <= kIdentityLast) return;
    if (layout == 0 && (i == kTraceId || i == kSpanId)) return;
    elem(v);
  };
#define ZENTU_X(type, name) draft_field(name);
  ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
  out += ']';
  return out;
}

std::string FlightEvent::compute_hash() const { return util::crypto::sha256_hex(hash_input()); }

void FlightEvent::write_compact(std::string& out) const {
  out += '{';
  bool first = true;
  for_each_member(*this, [&](std::string_view name, const auto& v) {
    if (!first) out += ',';
    first = false;
    // Names are plain C++ identifiers, so they need no JSON escaping.
    out += '"';
    out += name;
    out += "\":";
    put(out, v);
  });
  out += '}';
}

std::string FlightEvent::to_json_compact() const {
  std::string out;
  out.reserve(700 + detail.size());
  write_compact(out);
  return out;
}

json::Value FlightEvent::to_json_value() const {
  json::Value v = json::Value::object();
  for_each_member(*this, [&](std::string_view name, const auto& x) { v[std::string(name)] = value_of(x); });
  return v;
}

std::string FlightDraft::to_json_compact() const {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view name, const auto& v) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    put(out, v);
  };
#define ZENTU_X(type, name) member(#name, name);
  ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
  out += '}';
  return out;
}

std::string events_to_json_pretty(const std::vector<FlightEvent>& events) {
  if (events.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    out += "  {\n";
    bool first = true;
    for_each_member(events[i], [&](std::string_view name, const auto& v) {
      if (!first) out += ",\n";
      first = false;
      out += "    \"";
      out += name;
      out += "\": ";
      put(out, v);
    });
    out += "\n  }";
    if (i + 1 < events.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

bool is_tool_round(std::string_view role, const json::Value* tool_calls, const json::Value* content) {
  if (role != "assistant") return false;
  // An empty array does not count by itself; the content is still examined below.
  if (tool_calls && tool_calls->is_array() && !tool_calls->empty()) return true;
  if (content && content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto it = part.find("type");
      // The string test comes before get_ref, so a "type" of another JSON type is passed over and
      // the search goes on.
      if (it != part.end() && it->is_string() && it->get_ref<const std::string&>() == "tool_use") return true;
    }
  }
  return false;
}

}  // namespace zentu::flight_recorder
