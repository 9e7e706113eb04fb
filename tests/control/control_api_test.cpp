/*
 * Pins two small rules of the control handlers: which scope a kill switch request ends up with,
 * and how long an approval may last.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/handlers.hpp"

using namespace zentu;
namespace h = zentu::control;
using flight_recorder::KillScope;

TEST(KillSwitch, RequestedScope) {
  // While engaged, a scope that is absent, unknown or "none" becomes All, so a typing error stops
  // more, not less. When not engaged, the scope is ignored.
  struct Case {
    bool engaged;
    std::optional<std::string> scope;
    KillScope::Value want;
  } cases[] = {
      {true, std::nullopt, KillScope::All}, {true, "LLM", KillScope::Llm},          {true, " tools ", KillScope::Tools},
      {true, "none", KillScope::All},       {true, "everything", KillScope::All},   {true, "", KillScope::All},
      {false, "tools", KillScope::None},    {false, std::nullopt, KillScope::None},
  };
  for (const auto& c : cases) {
    h::KillSwitchBody body{c.engaged, c.scope};
    EXPECT_EQ(h::requested_kill_scope(body), c.want) << c.engaged << " " << c.scope.value_or("<absent>");
  }
}

TEST(Approvals, AppliedLifetimeIsCappedAtAnHour) {
  EXPECT_EQ(h::applied_ttl_secs(0), 0u);
  EXPECT_EQ(h::applied_ttl_secs(300), 300u);
  EXPECT_EQ(h::applied_ttl_secs(3600), 3600u);
  EXPECT_EQ(h::applied_ttl_secs(10000), 3600u);
  EXPECT_EQ(h::applied_ttl_secs(UINT64_MAX), 3600u);
}
