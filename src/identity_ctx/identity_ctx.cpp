#include "identity_ctx/identity_ctx.hpp"

#include <cstdlib>

#include "util/unicode.hpp"

namespace zentu::identity_ctx {

namespace {

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::unicode::is_valid_utf8(v)) return "";
  return std::string(util::unicode::trim(v));
}

void apply(std::string& target, const std::string& value) {
  if (!value.empty()) target = value;
}

}  // namespace

IdentityContext IdentityContext::from_env() {
  IdentityContext c;
  c.task_id = env_trimmed("ZENTU_TASK_ID");
  c.parent_task_id = env_trimmed("ZENTU_PARENT_TASK_ID");
  c.principal_subject = env_trimmed("ZENTU_PRINCIPAL_SUBJECT");
  if (c.principal_subject.empty()) c.principal_subject = env_trimmed("ZENTU_PRINCIPAL");
  c.principal_issuer = env_trimmed("ZENTU_PRINCIPAL_ISSUER");
  c.agent_name = env_trimmed("ZENTU_AGENT_NAME");
  c.agent_instance = env_trimmed("ZENTU_AGENT_INSTANCE");
  return c;
}

json::Value IdentityContext::to_report_fields() const {
  return json::Value{{"task_id", task_id},
                     {"parent_task_id", parent_task_id},
                     {"principal_subject", principal_subject},
                     {"principal_issuer", principal_issuer},
                     {"agent_name", agent_name},
                     {"agent_instance", agent_instance}};
}

void IdentityContext::apply_to_draft(flight_recorder::FlightDraft& draft) const {
  apply(draft.task_id, task_id);
  apply(draft.parent_task_id, parent_task_id);
  apply(draft.principal_subject, principal_subject);
  apply(draft.principal_issuer, principal_issuer);
  apply(draft.agent_name, agent_name);
  apply(draft.agent_instance, agent_instance);
}

}  // namespace zentu::identity_ctx
