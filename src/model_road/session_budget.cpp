// The session token budget: a session at or over its limit is counted and
// recorded in every mode, and refused only in enforce mode with blocking on.

#include "budget/budget.hpp"
#include "model_road/stages.hpp"
#include "problem/problem.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

Verdict check_session_budget(ModelCall& call) {
  using Mode = zentu_types::mode::EnforcementMode;
  const RoadState& st = *call.state;
  budget::BudgetTracker& budget = *st.budget;
  if (call.cache_key.empty() || budget.limit == 0) return proceed();
  const std::uint64_t used = budget.current(call.scope_key);
  if (used < budget.limit) return proceed();

  st.metrics.budget_hits_total->inc();
  ZLOG_WARN(kTarget, "zentu guardrail: session token budget exceeded", {"scope", call.scope_key},
            {"limit", budget.limit}, {"used", used});
  const std::string detail =
      "Session token budget of " + std::to_string(budget.limit) + " tokens exceeded. Resets after idle period.";
  const bool blocking = st.enforcement_mode == Mode::Enforce && budget.block;
  call.flight(flight_recorder::FlightKind::Budget, call.forward.model, blocking ? "blocked" : "observed", &call.forward,
              call.token_estimate, 0, detail, blocking);
  if (!blocking) return proceed();
  auto resp = problem::problem_response(429, "Session Budget Exceeded", detail);
  proxy::streaming::try_set_header(resp.headers, "x-zentu-mode", st.enforcement_mode.name());
  return answer(std::move(resp));
}

}  // namespace zentu::model_road
