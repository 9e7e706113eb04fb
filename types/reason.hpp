#pragma once
// Why a task envelope, or a tool call made under one, was refused. Every
// refusal of the envelope library carries exactly one of these codes; the
// code's text is its only printed form.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace zentu_types::reason {

enum class TaskReason : std::uint8_t {
  TaskMissing = 0,
  TaskMalformed = 1,
  TaskSchemaInvalid = 2,
  TaskSignatureInvalid = 3,
  TaskKeyUntrusted = 4,
  TaskKeyRevoked = 5,
  TaskNotYetValid = 6,
  TaskExpired = 7,
  TaskParentMissing = 8,
  TaskParentDigestMismatch = 9,
  TaskCycle = 10,
  TaskDelegationDepth = 11,
  TaskCapabilityExpansion = 12,
  TaskPrincipalMismatch = 13,
  TaskAgentMismatch = 14,
  TaskActionOutOfScope = 15,
  TaskBudgetExhausted = 16,
};

inline constexpr std::size_t kTaskReasonCount = 17;

// Where a check result travels in one byte: the reason's code, or this value
// for success (allowed).
inline constexpr std::uint8_t kAllowedByte = 255;

// "task_missing", "task_malformed", ... "task_budget_exhausted".
std::string_view text(TaskReason r);

// The reason with this code; none for 255 and every other byte above 16.
std::optional<TaskReason> from_byte(std::uint8_t b);

inline std::uint8_t to_byte(TaskReason r) { return static_cast<std::uint8_t>(r); }

std::ostream& operator<<(std::ostream& os, TaskReason r);

}  // namespace zentu_types::reason
