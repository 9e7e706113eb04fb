#pragma once
// The governance gates of the model path: the early gate (kill switch,
// per-session rate limit, tool storm), the circuit breaker on repeated
// prompt states, and the refusal both of them send.

#include <optional>
#include <string>
#include <string_view>

#include "governance/state.hpp"
#include "http/message.hpp"
#include "models/unified.hpp"
#include "types/mode.hpp"
#include "util/clock.hpp"

namespace zentu::governance {

inline constexpr std::string_view kTitleKillSwitch = "KILL SWITCH";
inline constexpr std::string_view kTitleRateLimit = "RATE LIMIT";
inline constexpr std::string_view kTitleToolStorm = "TOOL STORM";
inline constexpr std::string_view kTitleCircuitBreaker = "CIRCUIT BREAKER";

// The wire form and route of the calling handler.
struct GateCall {
  std::string_view provider;  // "openai" or "anthropic"
  std::string_view route;     // "/v1/chat/completions" or "/v1/messages"
  bool openai_form = true;
  std::string_view session_key;       // tenant ":" session
  util::Clock::time_point started{};  // when the handler started (the state's clock)
};

// Kill switch (every mode), then, unless disabled, rate limit and tool
// storm. Nothing to continue, or the refusal to send as it is.
std::optional<http::Response> check_early_governance(const GovernanceState& state,
                                                     const models::unified::UnifiedRequest& req, const GateCall& call);

// Counts the prompt state under `cache_key` and refuses (enforce) or records
// (audit) once the count reaches the threshold.
std::optional<http::Response> trip_circuit_breaker(const GovernanceState& state, std::string_view cache_key,
                                                   const models::unified::UnifiedRequest& req, const GateCall& call);

// A streaming client gets status 200 and an assistant message in its wire
// form as server-sent events; any other client a 429 problem body. Both
// carry x-zentu-circuit-open, x-zentu-kill-switch and x-zentu-mode.
http::Response governance_refusal(bool stream, bool openai_form, std::string_view title, std::string_view detail,
                                  zentu_types::mode::EnforcementMode mode);

// The event-stream text of a streamed refusal; title and detail are
// JSON-escaped so each data line stays one valid JSON value.
std::string refusal_sse_text(bool openai_form, std::string_view title, std::string_view detail);

}  // namespace zentu::governance
