#pragma once
// On whose behalf an agent acts: task, parent task, principal and agent. An
// agent launcher hands it to the program through the environment; a verified
// task envelope vouches for most of it; an MCP request may name it in its
// `_meta`.

#include <optional>
#include <string>

#include "flight_recorder/event.hpp"
#include "json/json.hpp"

namespace zentu::identity_ctx {

struct IdentityContext {
  std::string task_id;
  std::string parent_task_id;
  std::string principal_subject;
  std::string principal_issuer;
  std::string agent_name;
  std::string agent_instance;

  // Each variable trimmed; unset or not UTF-8 reads as empty.
  static IdentityContext from_env();
  // Sets each field from the first of its keys whose member is a string that
  // is not blank (trimmed); "zentu.dev/taskId" comes before "task_id" and
  // "taskId", and so on. A `meta` that is not an object changes nothing.
  void merge_mcp_meta(const json::Value& meta);
  // The six members as strings, empty ones included.
  json::Value to_report_fields() const;
  // Every non-empty field replaces the draft's field of the same name.
  void apply_to_draft(flight_recorder::FlightDraft& draft) const;

  friend bool operator==(const IdentityContext&, const IdentityContext&) = default;
};

// The identity of one wrapper process, and of each call it relays: the
// environment, then the identity of a verified task envelope, then per call
// the request's `_meta`.
class AgentIdentity {
 public:
  // `envelope`: the overlay of a verified envelope, none without one. Its
  // non-empty fields replace the environment's, except `agent_instance`,
  // which an envelope does not carry.
  AgentIdentity(IdentityContext environment, const std::optional<IdentityContext>& envelope);

  // The identity of the process, for its own events.
  const IdentityContext& process() const { return process_; }
  bool vouched_by_envelope() const { return vouched_; }

  // The identity of one call: the process identity, with the request's
  // `_meta` filling only the fields the process left empty. What the
  // environment or a verified envelope set stays, so a request cannot claim
  // another task (whose approval grants it would reach); under an envelope
  // only `agent_instance` may be filled.
  IdentityContext for_call(const json::Value& meta) const;

 private:
  IdentityContext process_;
  bool vouched_ = false;
};

}  // namespace zentu::identity_ctx
