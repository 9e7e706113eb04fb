/*
 * Checks how an IdentityContext is put together from environment variables, an optional envelope
 * and the metadata a request carries. The first test follows values from the environment into a
 * flight draft and a report; the merge table then feeds JSON metadata into a context that is
 * already full. The AgentIdentity table combines the three sources and separates what holds for
 * the process from what holds for one call. The last test pins the report of an identity with
 * nothing set. The tables share one filled context, which rows copy and never modify.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "identity_ctx/identity_ctx.hpp"
#include "json/json.hpp"
#include "support/env_guard.hpp"

using zentu::identity_ctx::IdentityContext;

TEST(IdentityContext, FromEnvironmentAndIntoDrafts) {
  zentu::test::EnvGuard env;
  env.set("ZENTU_TASK_ID", "  t-1 ");
  // A variable holding only spaces counts as unset, so the subject falls through to
  // ZENTU_PRINCIPAL and becomes "alice". Were the blank accepted, the trimmed subject would be
  // empty.
  env.set("ZENTU_PRINCIPAL_SUBJECT", "   ");
  env.set("ZENTU_PRINCIPAL", "alice");
  env.set("ZENTU_AGENT_NAME", "coder");
  env.set("ZENTU_AGENT_INSTANCE", "\xFF");  // not UTF-8: empty
  auto c = IdentityContext::from_env();
  EXPECT_EQ(c.task_id, "t-1");
  EXPECT_EQ(c.principal_subject, "alice");
  EXPECT_EQ(c.agent_name, "coder");
  EXPECT_EQ(c.agent_instance, "");
  // No parent variable was set. A missing value is an empty string, not an error, and the later
  // steps treat the two alike.
  EXPECT_EQ(c.parent_task_id, "");

  zentu::flight_recorder::FlightDraft d;
  // The context's instance is empty, so this draft value must survive, while the task id below
  // must be overwritten. Together they show that only non-empty fields are copied into a draft.
  d.agent_instance = "kept";
  d.task_id = "replaced";
  c.apply_to_draft(d);
  EXPECT_EQ(d.task_id, "t-1");
  EXPECT_EQ(d.agent_instance, "kept");
  EXPECT_EQ(d.principal_subject, "alice");

  auto r = c.to_report_fields();
  // Reports differ from drafts here: empty fields are still written, so the size is six although
  // three of the fields hold nothing.
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r["agent_instance"], "");
}

namespace {

using zentu::identity_ctx::AgentIdentity;
using zentu::json::Value;

// A parse failure is recorded with its text but does not stop the test; the default Value lets the
// remaining rows of a table run.
Value js(std::string_view text) {
  auto v = zentu::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Each field is non-empty and distinct, so a field that is wrongly cleared, overwritten or swapped
// shows up in a comparison. The order is task, parent, subject, issuer, agent name, instance.
const IdentityContext kEnvironment{"env-task", "env-parent", "env-subject", "env-issuer", "env-agent", "env-instance"};

// The context is taken by value, so the shared constant stays as it is and the copy differs in
// exactly the field the member pointer selects.
IdentityContext with(IdentityContext c, std::string IdentityContext::*field, std::string value) {
  c.*field = std::move(value);
  return c;
}

}  // namespace

// A plain merge lets metadata replace values that are already set: in the first row "env-task"
// becomes "d". Holding requests back is the job of AgentIdentity, tested below, so code that must
// respect the environment cannot rely on this method alone.
TEST(IdentityContext, MergeMcpMetaKeysInOrder) {
  struct Case {
    const char* meta;
    IdentityContext want;
  } cases[] = {
      // The domain key first, then the plain spellings.
      {R"({"zentu.dev/taskId":"d","task_id":"s","taskId":"c"})", with(kEnvironment, &IdentityContext::task_id, "d")},
      {R"({"task_id":"s","taskId":"c"})", with(kEnvironment, &IdentityContext::task_id, "s")},
      // Blank, empty and non-string members are passed over; the text is trimmed.
      {R"({"task_id":"   ","taskId":" t-9 "})", with(kEnvironment, &IdentityContext::task_id, "t-9")},
      {R"({"zentu.dev/taskId":"","task_id":5,"taskId":"\u00a0t\u3000"})",
       with(kEnvironment, &IdentityContext::task_id, "t")},
      {R"({"principal":7})", kEnvironment},
      {R"({"principal":{"name":"x"},"principal_subject":"bob"})",
       with(kEnvironment, &IdentityContext::principal_subject, "bob")},
      {R"({"zentu.dev/principal":"dom","principal":"plain"})",
       with(kEnvironment, &IdentityContext::principal_subject, "dom")},
      {R"({"parentTaskId":"p2"})", with(kEnvironment, &IdentityContext::parent_task_id, "p2")},
      {R"({"zentu.dev/parentTaskId":"p1","parent_task_id":"p3"})",
       with(kEnvironment, &IdentityContext::parent_task_id, "p1")},
      {R"({"zentu.dev/principalIssuer":"idp","principal_issuer":"other"})",
       with(kEnvironment, &IdentityContext::principal_issuer, "idp")},
      {R"({"agent_name":"a2"})", with(kEnvironment, &IdentityContext::agent_name, "a2")},
      {R"({"agent":"a1","agent_name":"a2"})", with(kEnvironment, &IdentityContext::agent_name, "a1")},
      {R"({"zentu.dev/agentInstance":"i1","agent_instance":"i2"})",
       with(kEnvironment, &IdentityContext::agent_instance, "i1")},
      // Spellings that are not keys of a field, and keys in another case.
      {R"({"principalIssuer":"x","agentInstance":"x","Task_Id":"x","zentu.dev/task_id":"x","ZENTU.DEV/taskId":"x"})",
       kEnvironment},
      // Not an object: nothing changes.
      {R"("task_id")", kEnvironment},
      {R"([{"task_id":"x"}])", kEnvironment},
      {"null", kEnvironment},
      {"3", kEnvironment},
      {"{}", kEnvironment},
      // Every field at once.
      {R"({"task_id":"t","parent_task_id":"p","principal":"s","principal_issuer":"i","agent":"a","agent_instance":"n"})",
       IdentityContext{"t", "p", "s", "i", "a", "n"}},
  };
  for (const auto& c : cases) {
    // The merge works in place, so each row needs a fresh copy or it would inherit the previous
    // row's changes.
    IdentityContext got = kEnvironment;
    got.merge_mcp_meta(js(c.meta));
    EXPECT_EQ(got, c.want) << c.meta;
  }
}

TEST(AgentIdentity, EnvironmentThenEnvelopeThenMeta) {
  // What a verified root envelope vouches for: no parent, no instance.
  const IdentityContext envelope{"env-T", "", "S", "I", "A", ""};
  // Names all six fields with values prefixed "m-", so whatever a request manages to change can be
  // recognised in the result.
  const char* all_fields =
      R"({"task_id":"m-task","parent_task_id":"m-parent","principal":"m-subject","principal_issuer":"m-issuer",)"
      R"("agent":"m-agent","agent_instance":"m-instance"})";
  struct Case {
    const char* name;
    IdentityContext environment;
    std::optional<IdentityContext> envelope;
    const char* meta;
    // Expected from the environment and envelope alone; the call member below adds what the
    // metadata may contribute. In the second row the subject is empty for the process but
    // "m-subject" for the call, while the task stays "env-task" in both.
    IdentityContext process;
    IdentityContext call;
  } cases[] = {
      // What the environment set, a request cannot change: naming another
      // task would reach that task's approval grants.
      {"no envelope: meta cannot change what the environment set", kEnvironment, std::nullopt, all_fields, kEnvironment,
       kEnvironment},
      {"no envelope: meta fills only what the environment left empty",
       IdentityContext{"env-task", "", "", "", "env-agent", ""}, std::nullopt, all_fields,
       IdentityContext{"env-task", "", "", "", "env-agent", ""},
       IdentityContext{"env-task", "m-parent", "m-subject", "m-issuer", "env-agent", "m-instance"}},
      {"no envelope, empty environment", IdentityContext{}, std::nullopt, R"({"taskId":"t"})", IdentityContext{},
       with(IdentityContext{}, &IdentityContext::task_id, "t")},
      // The envelope's non-empty fields replace the environment's; the
      // environment keeps the parent (a root has none) and the instance.
      // The request may name its instance only, and only when the
      // environment did not.
      {"envelope: meta names nothing the environment set", kEnvironment, envelope, all_fields,
       IdentityContext{"env-T", "env-parent", "S", "I", "A", "env-instance"},
       IdentityContext{"env-T", "env-parent", "S", "I", "A", "env-instance"}},
      {"envelope: meta names the instance only", IdentityContext{}, envelope, all_fields, envelope,
       with(envelope, &IdentityContext::agent_instance, "m-instance")},
      {"envelope, empty environment: a parent id from meta is refused", IdentityContext{}, envelope,
       R"({"zentu.dev/parentTaskId":"p","zentu.dev/taskId":"other"})", envelope, envelope},
      {"envelope, meta not an object", kEnvironment, envelope, "[1]",
       IdentityContext{"env-T", "env-parent", "S", "I", "A", "env-instance"},
       IdentityContext{"env-T", "env-parent", "S", "I", "A", "env-instance"}},
  };
  for (const auto& c : cases) {
    // The two long-lived sources are fixed at construction. Metadata arrives only with for_call,
    // which returns a separate context, so one request's values cannot carry over into the next.
    const AgentIdentity id(c.environment, c.envelope);
    EXPECT_EQ(id.vouched_by_envelope(), c.envelope.has_value()) << c.name;
    EXPECT_EQ(id.process(), c.process) << c.name;
    EXPECT_EQ(id.for_call(js(c.meta)), c.call) << c.name;
    // A call never changes the process identity.
    EXPECT_EQ(id.process(), c.process) << c.name;
  }
}

TEST(IdentityContext, EmptyEnvironmentReportsSixEmptyMembers) {
  // Nothing is set after the guard, so the expected output depends on the identity variables being
  // absent here, whatever the shell running the tests had exported.
  zentu::test::EnvGuard env;
  const Value r = IdentityContext::from_env().to_report_fields();
  // Comparing the serialized text also fixes the member names and their alphabetical order, which
  // a check of single values would miss.
  EXPECT_EQ(
      zentu::json::to_compact(r),
      R"({"agent_instance":"","agent_name":"","parent_task_id":"","principal_issuer":"","principal_subject":"","task_id":""})");
}
