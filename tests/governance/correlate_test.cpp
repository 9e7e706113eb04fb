/*
 * Feeds tool-call events to correlate and checks what follows: chain alerts on the "graph" plane,
 * kill-switch events on the "ops" plane, the recorder's kill scope, a counter of stopped loops and
 * a log line. The fixture holds the graph, recorder and metrics, and state() bundles them with a
 * mode and the auto-kill flag. An event is recorded first and correlated second, because correlate
 * takes the stored event. The graph remembers earlier calls, so a case that needs a clean history
 * swaps in a new graph.
 */
#include "governance/correlate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "graph/session_graph.hpp"
#include "telemetry/log.hpp"

namespace gov = zentu::governance;
namespace zlog = zentu::telemetry::log;
using zentu::flight_recorder::FlightDraft;
using zentu::flight_recorder::FlightEvent;
using zentu::flight_recorder::FlightKind;
using zentu::flight_recorder::FlightRecorder;
using zentu::flight_recorder::KillScope;
using zentu::graph::SessionGraph;
using Mode = zentu_types::mode::EnforcementMode;

namespace {

struct LoggedEvent {
  std::string message;
  std::map<std::string, std::string> fields;
};

class CorrelateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zlog::set_sink([this](const zlog::Event& e) {
      // Keeps only messages with this target, so a test can count its log lines without picking up
      // those of other components.
      if (e.target != "zentu_proxy::router::governance") return;
      LoggedEvent le{std::string(e.message), {}};
      for (const auto& f : e.fields) le.fields[std::string(f.name)] = f.value;
      std::lock_guard lock(log_mu);
      logged.push_back(std::move(le));
    });
  }
  // The sink captures this, so it has to be gone before the fixture is destroyed.
  void TearDown() override { zlog::set_sink(nullptr); }

  // Takes the graph and recorder the fixture holds at the time of the call. A test that replaces
  // either one must call this afterwards, or correlate keeps working on the old objects.
  gov::CorrelationState state(Mode mode, bool auto_kill = true) {
    return gov::CorrelationState{graph, recorder, metrics, mode, auto_kill};
  }

  // Records an MCP event the way the event route does, then correlates it.
  void feed(const gov::CorrelationState& s, FlightKind kind, const std::string& tool, const std::string& provenance,
            const std::string& session = "t:s1") {
    FlightDraft d;
    d.plane = "mcp";
    d.kind = kind;
    d.session = session;
    d.tool_name = tool;
    d.server = "web";
    d.provenance = provenance;
    auto ev = recorder->record(std::move(d));
    // An ASSERT in a helper returns from the helper only: a failed record skips correlate, but the
    // test body runs on.
    ASSERT_TRUE(ev);
    gov::correlate(s, *ev);
  }

  // Three calls that together complete the lethal-trifecta rule. The alert comes with the third,
  // which is why it names 'fetch'.
  void trifecta(const gov::CorrelationState& s, const std::string& session = "t:s1") {
    feed(s, FlightKind::ToolCall, "browse", "untrusted_web", session);
    feed(s, FlightKind::ToolCall, "read_file", "sensitive_read", session);
    feed(s, FlightKind::ToolCall, "fetch", "network_egress", session);
  }

  // Keeps the order of the snapshot, newest first, so index 0 is the latest event of the plane.
  std::vector<FlightEvent> of_plane(const std::string& plane) {
    std::vector<FlightEvent> out;
    for (auto& e : recorder->snapshot(1000))
      if (e.plane == plane) out.push_back(e);
    return out;
  }

  double loops_stopped() const { return metrics.agent_loops_stopped_total->get(); }

  std::shared_ptr<SessionGraph> graph = std::make_shared<SessionGraph>();
  std::shared_ptr<FlightRecorder> recorder = FlightRecorder::in_memory(true, 1000);
  zentu::metrics::MetricsRegistry metrics;
  std::mutex log_mu;
  std::vector<LoggedEvent> logged;
};

TEST_F(CorrelateTest, CriticalAlertInEnforceModeIsRecordedAndHaltsToolCalls) {
  const auto s = state(Mode::Enforce);
  trifecta(s);
  // Repeating the sequence raises nothing new.
  trifecta(s);

  const auto alerts = of_plane("graph");
  ASSERT_EQ(alerts.size(), 1u);
  const auto& a = alerts[0];
  EXPECT_EQ(a.kind, FlightKind::ChainAlert);
  EXPECT_EQ(a.session, "t:s1");
  EXPECT_EQ(a.route, "lethal-trifecta");
  EXPECT_EQ(a.tool_name, "fetch");
  EXPECT_EQ(a.server, "web");
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the text
  // after the colon open.
  EXPECT_EQ(a.detail.rfind("[critical] untrusted content + sensitive data + network egress via 'fetch': ", 0), 0u)
      << a.detail;
  EXPECT_TRUE(a.enforced);
  EXPECT_TRUE(a.provenance.empty());
  EXPECT_TRUE(a.cache_status.empty());

  EXPECT_TRUE(recorder->kill_scope().halts_tools());
  EXPECT_EQ(recorder->kill_scope(), KillScope::Tools);
  const auto ops = of_plane("ops");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, FlightKind::KillSwitch);
  EXPECT_EQ(ops[0].session, "t:s1");
  EXPECT_EQ(ops[0].route, "auto");
  EXPECT_EQ(ops[0].cache_status, "engaged");
  EXPECT_EQ(ops[0].detail, "kill switch auto-engaged (scope: tools) by chain rule 'lethal-trifecta'");
  EXPECT_TRUE(ops[0].enforced);
  // The kill event follows its alert in the chain.
  EXPECT_EQ(ops[0].seq, a.seq + 1);

  EXPECT_EQ(loops_stopped(), 1.0);
  std::lock_guard lock(log_mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message.rfind("chain alert: untrusted content + sensitive data", 0), 0u);
  EXPECT_EQ(logged[0].fields["rule"], "lethal-trifecta");
  EXPECT_EQ(logged[0].fields["session"], "t:s1");
  EXPECT_EQ(logged[0].fields["severity"], "critical");
  EXPECT_EQ(logged[0].fields["auto_kill"], "true");
}

// Every case raises the same credential-egress alert. The scope can change only with Enforce and
// auto-kill both on, and a kill event is written only if the scope grew: Llm becomes All and is
// recorded, while Tools and All already halt tools and add no event.
TEST_F(CorrelateTest, AutoKillOnlyWidensTheScope) {
  struct Case {
    Mode mode;
    bool auto_kill;
    KillScope::Value before;
    KillScope::Value after;
    bool enforced;
    const char* kill_detail;  // nullptr: no kill event
  };
  const Case cases[] = {
      {Mode::Audit, true, KillScope::None, KillScope::None, false, nullptr},
      {Mode::Enforce, false, KillScope::None, KillScope::None, false, nullptr},
      {Mode::Disabled, true, KillScope::Llm, KillScope::Llm, false, nullptr},
      {Mode::Enforce, true, KillScope::Llm, KillScope::All, true,
       "kill switch auto-engaged (scope: all) by chain rule 'credential-egress'"},
      {Mode::Enforce, true, KillScope::Tools, KillScope::Tools, true, nullptr},
      {Mode::Enforce, true, KillScope::All, KillScope::All, true, nullptr},
  };
  for (const auto& c : cases) {
    // A repeated sequence raises no second alert, so cases sharing a graph would find none after
    // the first. The new recorder keeps earlier events out of the counts and must be in place
    // before state() is called.
    graph = std::make_shared<SessionGraph>();
    recorder = FlightRecorder::in_memory(true, 1000);
    recorder->set_kill_scope(c.before);
    const auto s = state(c.mode, c.auto_kill);
    feed(s, FlightKind::ToolCall, "env", "credential_input");
    feed(s, FlightKind::ToolCall, "post", "network_egress");
    const auto alerts = of_plane("graph");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].route, "credential-egress");
    // The alert counts as enforced even where the scope was already wide enough, as in the case
    // that starts and ends at Tools.
    EXPECT_EQ(alerts[0].enforced, c.enforced);
    EXPECT_EQ(recorder->kill_scope(), c.after) << c.mode.name() << " " << KillScope(c.before).name();
    const auto ops = of_plane("ops");
    if (c.kill_detail) {
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].detail, c.kill_detail);
    } else {
      EXPECT_TRUE(ops.empty()) << c.mode.name() << " " << KillScope(c.before).name();
    }
  }
}

TEST_F(CorrelateTest, WarningAlertNeverEngagesTheKillSwitch) {
  const auto s = state(Mode::Enforce);
  // Two such calls stay below the rule and the third raises it, so the loop yields one alert. That
  // alert still adds to the stopped-loops counter, although nothing is halted.
  for (int i = 0; i < 3; ++i) feed(s, FlightKind::ToolCall, "rm", "destructive");
  const auto alerts = of_plane("graph");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].route, "destructive-storm");
  EXPECT_EQ(alerts[0].detail, "[warning] 3 destructive/non-idempotent calls within 120s (latest: 'rm')");
  EXPECT_FALSE(alerts[0].enforced);
  EXPECT_EQ(recorder->kill_scope(), KillScope::None);
  EXPECT_TRUE(of_plane("ops").empty());
  EXPECT_EQ(loops_stopped(), 1.0);
}

TEST_F(CorrelateTest, SeveralAlertsOfOneEventEachCountAndOnlyTheFirstKills) {
  const auto s = state(Mode::Enforce);
  // One call can carry several labels separated by commas. These prepare two rules at once, and
  // the egress call that follows completes both.
  feed(s, FlightKind::ToolCall, "env", "credential_input,untrusted_repo,secret_output");
  feed(s, FlightKind::ToolCall, "post", "network_egress");
  const auto alerts = of_plane("graph");  // newest first
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].route, "lethal-trifecta");
  EXPECT_EQ(alerts[0].route, "credential-egress");
  // The first alert widens the scope from None to Tools; the second finds tools halted already and
  // adds no kill event.
  EXPECT_EQ(of_plane("ops").size(), 1u);
  EXPECT_EQ(loops_stopped(), 2.0);
}

TEST_F(CorrelateTest, RecordedAlertAndKillEventsDoNotFeedBackIntoTheGraph) {
  const auto s = state(Mode::Enforce);
  trifecta(s);
  // The snapshot holds three tool calls, the alert and the kill event. If the last two counted as
  // activity, an alert could help to set off another one.
  for (const auto& e : recorder->snapshot(1000)) gov::correlate(s, e);
  EXPECT_EQ(of_plane("graph").size(), 1u);
  EXPECT_EQ(loops_stopped(), 1.0);
}

TEST(CorrelationStateTest, TakesModeAndAutoKillFromTheConfiguration) {
  zentu::config::Config c;
  c.enforcement_mode = Mode::Audit;
  c.chain_auto_kill = false;
  auto s = gov::CorrelationState::create(c, std::make_shared<SessionGraph>(), FlightRecorder::in_memory(true, 10),
                                         zentu::metrics::MetricsRegistry());
  EXPECT_EQ(s.mode, Mode::Audit);
  EXPECT_FALSE(s.chain_auto_kill);
  ASSERT_TRUE(s.graph && s.recorder);
}

}  // namespace
