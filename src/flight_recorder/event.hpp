#pragma once
// The value types of the decision log: the event kind, the kill-switch scope,
// the draft a producer fills in, the sequenced and chained event, and their
// JSON forms and chain hash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::flight_recorder {

enum class FlightKind : std::uint8_t {
  Request = 0,
  CacheHit = 1,
  CacheMiss = 2,
  CircuitOpen = 3,
  ToolLoop = 4,
  ToolStorm = 5,
  RateLimit = 6,
  Budget = 7,
  Injection = 8,
  KillSwitch = 9,
  Observe = 10,
  ToolDiscovery = 11,
  ToolCall = 12,
  ToolDenied = 13,
  ToolDrift = 14,
  ChainAlert = 15,
  Approval = 16,
  PostureFinding = 17,
};

inline constexpr std::size_t kFlightKindCount = 18;

// "request", "cache_hit", ... "posture_finding".
std::string_view kind_name(FlightKind k);
// Exactly the 18 names, case-sensitive; the error names the text read and
// every accepted name.
util::Result<FlightKind, std::string> parse_kind(std::string_view text);

// The kill-switch scope: bit 0 halts the model path, bit 1 tool calls.
class KillScope {
 public:
  enum Value : std::uint8_t { None = 0, Llm = 1, Tools = 2, All = 3 };

  constexpr KillScope(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Trims Unicode white space, lower-cases A-Z; "llm", "tools", "all" give
  // those scopes, every other text gives none. Never fails.
  static KillScope parse(std::string_view text);
  // "none", "llm", "tools" or "all".
  std::string_view name() const;

  constexpr bool halts_llm() const { return (v_ & 1) != 0; }
  constexpr bool halts_tools() const { return (v_ & 2) != 0; }

 private:
  Value v_;
};

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string now_rfc3339();
// "llm": the plane a draft read from JSON gets when it names none.
std::string_view default_plane();

// The 31 draft fields in declaration order: X(type tag, name).
#define ZENTU_FLIGHT_DRAFT_FIELDS(X) \
  X(Text, plane)                     \
  X(Kind, kind)                      \
  X(Text, session)                   \
  X(Text, task_id)                   \
  X(Text, parent_task_id)            \
  X(Text, decision_id)               \
  X(Text, rule_id)                   \
  X(Text, policy_revision)           \
  X(Text, tool_call_id)              \
  X(Text, trace_id)                  \
  X(Text, span_id)                   \
  X(Text, principal_subject)         \
  X(Text, principal_issuer)          \
  X(Text, agent_name)                \
  X(Text, agent_instance)            \
  X(Text, destination)               \
  X(Text, credential_id)             \
  X(Text, provider)                  \
  X(Text, model)                     \
  X(Text, route)                     \
  X(Text, tool_name)                 \
  X(Text, server)                    \
  X(Text, cache_status)              \
  X(Text, prompt_hash)               \
  X(U64, estimated_tokens)           \
  X(U64, latency_ms)                 \
  X(U32, redaction_count)            \
  X(U32, tool_rounds)                \
  X(Text, provenance)                \
  X(Text, detail)                    \
  X(Bool, enforced)

namespace field_type {
using Text = std::string;
using Kind = FlightKind;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using Bool = bool;
}  // namespace field_type

// An error of the JSON readers with the member name or array position at
// which it arose (empty for errors of the document itself).
struct ReadError {
  std::string message;
  std::string path;
  std::size_t line = 0;  // 1-based; 0 when the error has no position
  std::size_t column = 0;

  // message + " at line L column C" (just message without a position).
  std::string to_string() const;
};

// What a producer hands to the recorder. A default draft equals the draft
// read from "{}": plane "llm", kind observe, everything else empty or zero.
struct FlightDraft {
  std::string plane{"llm"};
  FlightKind kind = FlightKind::Observe;
  std::string session;
  std::string task_id;
  std::string parent_task_id;
  std::string decision_id;
  std::string rule_id;
  std::string policy_revision;
  std::string tool_call_id;
  std::string trace_id;
  std::string span_id;
  std::string principal_subject;
  std::string principal_issuer;
  std::string agent_name;
  std::string agent_instance;
  std::string destination;
  std::string credential_id;
  std::string provider;
  std::string model;
  std::string route;
  std::string tool_name;
  std::string server;
  std::string cache_status;
  std::string prompt_hash;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t latency_ms = 0;
  std::uint32_t redaction_count = 0;
  std::uint32_t tool_rounds = 0;
  std::string provenance;
  std::string detail;
  bool enforced = false;

  // Reads the JSON form (object or positional array); see the reader rules
  // in reader.cpp.
  static util::Result<FlightDraft, ReadError> deserialize(std::string_view json_text);

  // Compact JSON object with the 31 members in declaration order.
  std::string to_json_compact() const;

  bool operator==(const FlightDraft&) const = default;
};

// One recorded decision: the recorder's five fields around the draft's 31.
struct FlightEvent {
  std::uint16_t schema_version = 0;
  std::uint64_t seq = 0;
  std::string at;
  std::string plane{"llm"};
  FlightKind kind = FlightKind::Observe;
  std::string session;
  std::string task_id;
  std::string parent_task_id;
  std::string decision_id;
  std::string rule_id;
  std::string policy_revision;
  std::string tool_call_id;
  std::string trace_id;
  std::string span_id;
  std::string principal_subject;
  std::string principal_issuer;
  std::string agent_name;
  std::string agent_instance;
  std::string destination;
  std::string credential_id;
  std::string provider;
  std::string model;
  std::string route;
  std::string tool_name;
  std::string server;
  std::string cache_status;
  std::string prompt_hash;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t latency_ms = 0;
  std::uint32_t redaction_count = 0;
  std::uint32_t tool_rounds = 0;
  std::string provenance;
  std::string detail;
  bool enforced = false;
  std::string prev_hash;
  std::string hash;

  // The draft's fields moved into a new event; the recorder fills the rest.
  static FlightEvent from_draft(FlightDraft&& d);

  // prev_hash followed by the compact JSON array of the layout chosen by
  // schema_version (0, 1, or 2 and above).
  std::string hash_input() const;
  // Lowercase hex SHA-256 of hash_input(); the own `hash` is not read.
  std::string compute_hash() const;

  // Reads one stored record (object or positional array).
  static util::Result<FlightEvent, ReadError> deserialize(std::string_view json_text);

  // Direct writers: all 36 members in declaration order.
  void write_compact(std::string& out) const;
  std::string to_json_compact() const;
  // Generic value: members sorted by name, as documents that embed events use.
  json::Value to_json_value() const;

  bool operator==(const FlightEvent&) const = default;
};

// Pretty JSON (two-space indentation) of a list of events; [] when empty.
std::string events_to_json_pretty(const std::vector<FlightEvent>& events);

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t, other controls as
// \u00xx (lowercase), everything else unchanged.
void write_json_string(std::string& out, std::string_view s);

// Whether one message counts as a tool round: role exactly "assistant" and
// either a non-empty `tool_calls` array or an array content holding an object
// whose "type" is the string "tool_use". Either pointer may be null.
bool is_tool_round(std::string_view role, const json::Value* tool_calls, const json::Value* content);

namespace detail {
inline const json::Value* json_ptr(const json::Value& v) { return &v; }
inline const json::Value* json_ptr(const std::optional<json::Value>& v) { return v ? &*v : nullptr; }
inline const json::Value* json_ptr(const json::Value* v) { return v; }
}  // namespace detail

// The number of tool rounds in a conversation, saturating at 2^32-1. Takes
// any list of messages with `role`, `content` and `tool_calls` members (the
// unified request view's messages).
template <typename Messages>
std::uint32_t count_tool_rounds(const Messages& messages) {
  std::uint32_t n = 0;
  for (const auto& m : messages) {
    if (is_tool_round(m.role, detail::json_ptr(m.tool_calls), detail::json_ptr(m.content)) && n != UINT32_MAX) ++n;
  }
  return n;
}

}  // namespace zentu::flight_recorder
