#pragma once
// Reading envelope files and deciding whether an envelope may be trusted
// now: its shape, revocations, signature (by a root key of the trust store or
// a delegation signer of its parent), validity window and, for a delegated
// envelope, its whole chain of ancestors, none of which may grant more than
// its own parent. Success gives the authority that bounds the task; every
// failure is exactly one TaskReason.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "types/envelope.hpp"
#include "types/reason.hpp"
#include "types/trust.hpp"
#include "util/result.hpp"

namespace zentu_types::verify {

using envelope::Capabilities;
using envelope::TaskEnvelope;
using reason::TaskReason;

// The value model read from the text before the envelope itself: objects
// with unique keys, integers as u64 or i64, finite doubles.
using StrictValue = zentu::json::Value;

// Success, or the one reason for refusal.
using Check = zentu::util::Result<void, TaskReason>;

// Envelope files above this size are refused before they are decoded.
inline constexpr std::size_t kMaxEnvelopeBytes = 262144;
// Envelopes on one chain, the envelope itself included (depths 0 to 8).
inline constexpr std::size_t kMaxChainLength = 9;
inline constexpr std::uint32_t kMaxDepth = 8;

// The bytes of an envelope file: strict JSON when the text, after leading
// white space, opens with "{" or "["; otherwise a restricted YAML (no merge
// keys, tags, anchors or aliases, one document, integers only). Unreadable
// bytes or text are task_malformed, a tree of the wrong shape
// task_schema_invalid.
zentu::util::Result<TaskEnvelope, TaskReason> parse_envelope_bytes(std::string_view bytes);

// Borrowed for one call of `verify`.
struct VerifyContext {
  const trust::TrustStore& trust_store;
  const trust::ParentStore& parents;
  std::string_view now;                                     // RFC 3339
  std::optional<std::string_view> audience = std::nullopt;  // none: any audience
};

// What a verified task may do.
struct VerifiedAuthority {
  TaskEnvelope envelope;
  // The envelope's own capabilities; for a child, after they passed the
  // subset test against every ancestor.
  Capabilities effective_capabilities;
  std::string envelope_digest;

  // Whether a call of `tool` on `server` lies inside the effective tool
  // capabilities. Digests compare without one leading "sha256:" on either
  // side. Refusal: task_action_out_of_scope.
  Check allows_tool(std::string_view server, std::string_view tool, std::optional<std::string_view> schema_digest,
                    std::optional<std::string_view> args_hash) const;
};

zentu::util::Result<VerifiedAuthority, TaskReason> verify(const TaskEnvelope& env, const VerifyContext& ctx);

// ---- the steps of verification ---------------------------------------------------

// Digests of the envelopes already on the chain being verified.
using VisitedSet = std::set<std::string, std::less<>>;

Check check_shape(const TaskEnvelope& env);
Check check_signature(const TaskEnvelope& env, const VerifyContext& ctx);
Check check_validity_window(const TaskEnvelope& env, std::string_view now);
// Verifies an ancestor and, recursively, its own ancestors: revocations,
// shape, signature, window, each parent's reference and non-expansion.
Check verify_chain(const TaskEnvelope& ancestor, const VerifyContext& ctx, VisitedSet& visited);

// ---- delegation rules ---------------------------------------------------------------

// A child may only narrow its parent: same audience, issuer and principal;
// depth one more and within the parent's limit; window, agents, delegation
// and capabilities within the parent's.
Check check_non_expansion(const TaskEnvelope& parent, const TaskEnvelope& child);
// task_capability_expansion when the child asks for more than the parent.
Check check_capability_subset(const Capabilities& parent, const Capabilities& child);
zentu::util::Result<Capabilities, TaskReason> intersect_capabilities(const TaskEnvelope& parent,
                                                                     const TaskEnvelope& child);

// An absolute path with empty and "." segments dropped and ".." applied;
// none for a relative or empty text, or a ".." above the root.
std::optional<std::string> normalize_path(std::string_view path);
// Whether `child` equals `parent` or lies below it (both normalised).
bool path_within(std::string_view parent, std::string_view child);

}  // namespace zentu_types::verify
