/*
 * Builds the identity that calls are recorded under, from environment variables, an optional
 * envelope and the `_meta` object of a request. Environment values are read first, non-empty
 * envelope values replace them, and a request's `_meta` then fills only fields still empty.
 * Throughout, an empty string means "not known", so an empty source value leaves what is already
 * there. One table maps fields to their `_meta` keys for both the overwriting merge and the
 * per-call one.
 */
#include "identity_ctx/identity_ctx.hpp"

#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "types/envelope.hpp"
#include "util/unicode.hpp"

namespace zentu::identity_ctx {

namespace {

// An unset variable, one that is not valid UTF-8 and one that trims to nothing all give "", so
// callers handle a single "absent" case.
std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::unicode::is_valid_utf8(v)) return "";
  return std::string(util::unicode::trim(v));
}

void apply(std::string& target, const std::string& value) {
  if (!value.empty()) target = value;
}

// One field and the `_meta` keys that name it, first to last.
struct MetaField {
  std::string IdentityContext::*field;
  std::array<std::string, 3> keys;  // an empty key is no key
};

std::string domain_key(std::string_view suffix) {
  std::string k(zentu_types::envelope::kDomainPrefix);
  k += '/';
  k += suffix;
  return k;
}

// Row order matters: for_call() takes the tail of this table by position, so a new row must go
// before agent_instance. Within a row, earlier keys win.
const std::array<MetaField, 6>& meta_fields() {
  static const std::array<MetaField, 6> fields{{
      {&IdentityContext::task_id, {domain_key("taskId"), "task_id", "taskId"}},
      {&IdentityContext::parent_task_id, {domain_key("parentTaskId"), "parent_task_id", "parentTaskId"}},
      {&IdentityContext::principal_subject, {domain_key("principal"), "principal", "principal_subject"}},
      {&IdentityContext::principal_issuer, {domain_key("principalIssuer"), "principal_issuer", ""}},
      {&IdentityContext::agent_name, {domain_key("agent"), "agent", "agent_name"}},
      {&IdentityContext::agent_instance, {domain_key("agentInstance"), "agent_instance", ""}},
  }};
  return fields;
}

// Overwrites a field of `c` when one of its keys holds usable text; otherwise the field keeps its
// value. With {"task_id": " ", "taskId": " t7 "}, the blank first spelling is passed over and
// task_id becomes "t7".
void merge(IdentityContext& c, const json::Value& meta, std::span<const MetaField> fields) {
  if (!meta.is_object()) return;
  for (const auto& f : fields) {
    for (const auto& key : f.keys) {
      // Ends the row, so empty keys may stand only after the real ones.
      if (key.empty()) break;
      auto it = meta.find(key);
      if (it == meta.end() || !it->is_string()) continue;
      const std::string_view text = util::unicode::trim(it->get_ref<const std::string&>());
      if (text.empty()) continue;
      c.*f.field = text;
      break;
    }
  }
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

// Here `meta` replaces values already set, unlike in AgentIdentity::for_call().
void IdentityContext::merge_mcp_meta(const json::Value& meta) { merge(*this, meta, meta_fields()); }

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

// The envelope's agent_instance is not taken over, which is why for_call() may still fill it from
// a request. An envelope counts as present even if all its fields are empty.
AgentIdentity::AgentIdentity(IdentityContext environment, const std::optional<IdentityContext>& envelope)
    : process_(std::move(environment)), vouched_(envelope.has_value()) {
  if (!envelope) return;
  apply(process_.task_id, envelope->task_id);
  apply(process_.parent_task_id, envelope->parent_task_id);
  apply(process_.principal_subject, envelope->principal_subject);
  apply(process_.principal_issuer, envelope->principal_issuer);
  apply(process_.agent_name, envelope->agent_name);
}

IdentityContext AgentIdentity::for_call(const json::Value& meta) const {
  if (!meta.is_object()) return process_;
  const auto& fields = meta_fields();
  // agent_instance is the last row: the only one an envelope leaves open.
  const auto open = vouched_ ? std::span<const MetaField>(fields).last(1) : std::span<const MetaField>(fields);
  // merge() overwrites, so the request goes into a blank context first. With an envelope and no
  // agent_name known, a request naming "a1" leaves agent_name empty.
  IdentityContext requested;
  merge(requested, meta, open);
  IdentityContext c = process_;
  // What the process knows (its environment, its envelope) stays: a request
  // only fills what was left empty.
  for (const auto& f : open)
    if ((c.*f.field).empty()) c.*f.field = std::move(requested.*f.field);
  return c;
}

}  // namespace zentu::identity_ctx
