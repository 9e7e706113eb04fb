// The model path's flight events carry the agent identity as the process
// environment holds it when each event is recorded, not as it was when the
// server state was built.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "control/state.hpp"
#include "flight_recorder/recorder.hpp"
#include "governance/llm_flight.hpp"
#include "model_road/state.hpp"
#include "server/wiring.hpp"
#include "support/env_guard.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace zentu;

// Builds the server wiring in process, then for each table row changes some environment variables,
// records one flight through governance::record_llm_flight and compares the identity in the stored
// event. One wiring and one recorder serve every row, so an identity captured at build time would
// show up as "at-start". Rows inherit the environment left by the rows before them, so they depend
// on their order.
TEST(FlightIdentity, EachRecordReadsTheEnvironmentAnew) {
  test::EnvGuard env;
  test::TempDir dir("zentu-flight-identity");
  test::BackgroundRuntime rt{1};
  config::Config cfg = config::Config::defaults();
  cfg.cache_db = (dir.path() / "cache.db").string();
  cfg.state_dir = "";  // an in-memory recorder is enough here
  auto store = server::open_store(cfg);
  ASSERT_TRUE(store.has_value());
  auto client = http::Client::create(rt.executor());
  ASSERT_TRUE(client.has_value());
  // Built while the environment names an agent that later rows replace.
  env.set("ZENTU_AGENT_NAME", "at-start");
  const auto wiring = server::build_wiring(cfg, *store, *client, metrics::MetricsRegistry());

  using Vars = std::map<std::string, std::optional<std::string>>;
  struct Identity {
    std::string task, parent, subject, issuer, agent, instance;
  };
  struct Case {
    const char* name;
    Vars vars;  // changes before the record; nullopt unsets
    // The whole identity is compared, so a row must also list the values that earlier rows left in
    // place.
    Identity want;
  };
  // Blanks around a value are trimmed, so " reviewer " is recorded as "reviewer". The fifth row
  // sets only the subject and the principal: the blank subject gives way to "bob", while t1, t0,
  // idp, coder and i-7 remain from the fourth. The byte 0xff never occurs in valid UTF-8, so the
  // last row loses its task but keeps the rest.
  const Case cases[] = {
      {"changed after start", {{"ZENTU_AGENT_NAME", "coder"}}, {"", "", "", "", "coder", ""}},
      {"changed again", {{"ZENTU_AGENT_NAME", " reviewer "}}, {"", "", "", "", "reviewer", ""}},
      {"unset", {{"ZENTU_AGENT_NAME", std::nullopt}}, {"", "", "", "", "", ""}},
      {"all seven",
       {{"ZENTU_TASK_ID", "t1"},
        {"ZENTU_PARENT_TASK_ID", "t0"},
        {"ZENTU_PRINCIPAL_SUBJECT", "alice"},
        {"ZENTU_PRINCIPAL", "bob"},
        {"ZENTU_PRINCIPAL_ISSUER", "idp"},
        {"ZENTU_AGENT_NAME", "coder"},
        {"ZENTU_AGENT_INSTANCE", "i-7"}},
       {"t1", "t0", "alice", "idp", "coder", "i-7"}},
      {"blank subject falls back to the principal",
       {{"ZENTU_PRINCIPAL_SUBJECT", "  "}, {"ZENTU_PRINCIPAL", " bob "}},
       {"t1", "t0", "bob", "idp", "coder", "i-7"}},
      {"not UTF-8 reads as empty", {{"ZENTU_TASK_ID", "\xff"}}, {"", "t0", "bob", "idp", "coder", "i-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.vars) {
      if (value) env.set(name, *value);
      else env.unset(name);
    }
    governance::LlmFlight flight;
    flight.kind = flight_recorder::FlightKind::CacheMiss;
    flight.provider = "openai";
    flight.model = "gpt-4o";
    flight.route = "/v1/chat/completions";
    flight.cache_status = "miss";
    flight.session = "default:default";
    flight.estimated_tokens = 10;
    governance::record_llm_flight(wiring.road->governance.correlation, flight);
    // The recorder keeps the events of earlier rows, so asking for one event has to give the
    // latest for the row to match.
    const auto events = wiring.control->flight_recorder->snapshot(1);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.task_id, c.want.task);
    EXPECT_EQ(e.parent_task_id, c.want.parent);
    EXPECT_EQ(e.principal_subject, c.want.subject);
    EXPECT_EQ(e.principal_issuer, c.want.issuer);
    EXPECT_EQ(e.agent_name, c.want.agent);
    EXPECT_EQ(e.agent_instance, c.want.instance);
    EXPECT_EQ(e.plane, "llm");
  }
}
