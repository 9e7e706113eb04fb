#pragma once
// The task gate of one MCP wrapper process: loads the trust store, the parent
// envelopes and the task envelope named by the environment, verifies the
// envelope once at start, then answers every tool call with a reason code or
// "allowed": the validity window, the audience, the tool capabilities and the
// tool-call budget.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity_ctx/identity_ctx.hpp"
#include "types/verify.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace zentu::mcp::task_gate {

// One tool call as the gate sees it. Fill it by name
// ({.server = ..., .tool = ..., .schema_digest = ..., .args_hash = ...}):
// the two digests are texts of the same form and must not change places.
struct ToolCall {
  std::string_view server;  // the wrapped server's name (--name)
  std::string_view tool;
  std::string_view schema_digest;  // "sha256:..." of the tool's input schema; empty: unknown
  std::string_view args_hash;      // "sha256:..." of the call's arguments; empty: unknown
};

class TaskGate {
 public:
  // From ZENTU_TASK_REQUIRED, ZENTU_TASK_ENVELOPE, ZENTU_TRUST_STORE,
  // ZENTU_TASK_AUDIENCE and ZENTU_PARENT_STORE_DIR, read once. Neither path
  // set and none required: a gate that allows every call. Otherwise the
  // envelope must load and verify now; the error text says why not.
  static util::Result<TaskGate, std::string> from_env();
  // The same, on a given clock (tests); from_env() uses the system's.
  static util::Result<TaskGate, std::string> from_env(std::shared_ptr<const util::WallClock> clock);

  // A gate without an envelope: allows every call, or refuses every call
  // with task_missing when `required`.
  static TaskGate off(bool required);

  TaskGate(TaskGate&& other) noexcept;
  TaskGate& operator=(TaskGate&&) = delete;
  TaskGate(const TaskGate&) = delete;
  TaskGate& operator=(const TaskGate&) = delete;

  // The TaskReason code of a refusal, or reason::kAllowedByte (255). Safe
  // from any number of threads at once; only allowed calls under a
  // tool-call budget count against it.
  std::uint8_t check_tool_call(const ToolCall& call) const;

  // The identity the verified envelope vouches for (task, parent task,
  // principal, first agent name; no agent instance); all empty without one.
  identity_ctx::IdentityContext identity_overlay() const;

  // Whether the gate holds a verified envelope.
  bool has_envelope() const { return authority_ != nullptr; }
  bool required() const { return required_; }
  const std::optional<std::string>& audience() const { return audience_; }
  // Calls allowed so far under the envelope's tool-call budget.
  std::uint64_t tool_calls() const { return tool_calls_.load(std::memory_order_relaxed); }

 private:
  TaskGate(bool required, std::shared_ptr<const util::WallClock> clock);

  std::optional<std::string> audience_;
  std::shared_ptr<const zentu_types::verify::VerifiedAuthority> authority_;
  mutable std::atomic<std::uint64_t> tool_calls_{0};
  bool required_ = false;
  std::shared_ptr<const util::WallClock> clock_;
  // The envelope's window, read once: calls from not_before up to, not
  // including, expires_at.
  util::time::Instant not_before_;
  util::time::Instant expires_at_;
};

}  // namespace zentu::mcp::task_gate
