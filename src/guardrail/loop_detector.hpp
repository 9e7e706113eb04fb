#pragma once
// Tool-call loop detection: counts identical tool calls (same name, same
// argument text) over the assistant messages of one request and reports the
// first call that reaches a threshold. Keeps no state between requests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/unified.hpp"

namespace zentu::guardrail::loop_detector {

struct LoopHit {
  std::string tool_name;
  std::uint32_t count = 0;

  friend bool operator==(const LoopHit&, const LoopHit&) = default;
};

// Nothing when the threshold is 0 or no call reaches it; otherwise the call
// whose threshold-th occurrence comes first, with the count (= threshold).
std::optional<LoopHit> detect_tool_call_loops(const std::vector<models::unified::UnifiedMessage>& messages,
                                              std::uint32_t threshold);

}  // namespace zentu::guardrail::loop_detector
