#pragma once
// On whose behalf an agent acts: task, parent task, principal and agent, as
// an agent launcher hands them to the program through the environment.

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
  // The six members as strings, empty ones included.
  json::Value to_report_fields() const;
  // Every non-empty field replaces the draft's field of the same name.
  void apply_to_draft(flight_recorder::FlightDraft& draft) const;
};

}  // namespace zentu::identity_ctx
