#include <gtest/gtest.h>

#include "identity_ctx/identity_ctx.hpp"
#include "support/env_guard.hpp"

using zentu::identity_ctx::IdentityContext;

TEST(IdentityContext, FromEnvironmentAndIntoDrafts) {
  zentu::test::EnvGuard env;
  env.set("ZENTU_TASK_ID", "  t-1 ");
  env.set("ZENTU_PRINCIPAL_SUBJECT", "   ");
  env.set("ZENTU_PRINCIPAL", "alice");
  env.set("ZENTU_AGENT_NAME", "coder");
  env.set("ZENTU_AGENT_INSTANCE", "\xFF");  // not UTF-8: empty
  auto c = IdentityContext::from_env();
  EXPECT_EQ(c.task_id, "t-1");
  EXPECT_EQ(c.principal_subject, "alice");
  EXPECT_EQ(c.agent_name, "coder");
  EXPECT_EQ(c.agent_instance, "");
  EXPECT_EQ(c.parent_task_id, "");

  zentu::flight_recorder::FlightDraft d;
  d.agent_instance = "kept";
  d.task_id = "replaced";
  c.apply_to_draft(d);
  EXPECT_EQ(d.task_id, "t-1");
  EXPECT_EQ(d.agent_instance, "kept");
  EXPECT_EQ(d.principal_subject, "alice");

  auto r = c.to_report_fields();
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r["agent_instance"], "");
}
