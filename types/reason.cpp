/*
 * Maps refusal codes to their texts and bytes back to codes, using the code's number as the table
 * index.
 */
#include "types/reason.hpp"

#include <array>

namespace zentu_types::reason {

namespace {

// The order must follow the enumerator numbers: entry 7 is "task_expired", for TaskExpired = 7. A
// missing entry would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, kTaskReasonCount> kTexts = {
    "task_missing",
    "task_malformed",
    "task_schema_invalid",
    "task_signature_invalid",
    "task_key_untrusted",
    "task_key_revoked",
    "task_not_yet_valid",
    "task_expired",
    "task_parent_missing",
    "task_parent_digest_mismatch",
    "task_cycle",
    "task_delegation_depth",
    "task_capability_expansion",
    "task_principal_mismatch",
    "task_agent_mismatch",
    "task_action_out_of_scope",
    "task_budget_exhausted",
};

}  // namespace

std::string_view text(TaskReason r) {
  auto i = static_cast<std::size_t>(r);
  // A value cast from outside the enum gives empty text instead of reading past the table.
  return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<TaskReason> from_byte(std::uint8_t b) {
  if (b >= kTaskReasonCount) return std::nullopt;
  return static_cast<TaskReason>(b);
}

std::ostream& operator<<(std::ostream& os, TaskReason r) { return os << text(r); }

}  // namespace zentu_types::reason
