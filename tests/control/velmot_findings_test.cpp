/*
 * Feeds newline-separated JSON findings to ingest_velmot_findings and checks three results: the
 * returned summary, the recorder's kill scope and the recorded events. Each test builds a Fixture
 * around an in-memory recorder, which the correlation state shares, so what the intake does
 * through the state can be read back from the recorder. Severity selects the scope, and the
 * enforcement mode decides whether that scope is applied or only recorded as not enforced.
 */
#include "control/velmot_findings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flight_recorder/recorder.hpp"
#include "graph/session_graph.hpp"

namespace gov = zentu::governance;
namespace control = zentu::control;
using zentu::flight_recorder::FlightEvent;
using zentu::flight_recorder::FlightKind;
using zentu::flight_recorder::FlightRecorder;
using zentu::flight_recorder::KillScope;
using zentu::graph::SessionGraph;
using Mode = zentu_types::mode::EnforcementMode;

namespace {

// High severity asks for the tools scope, the critical finding below for all. The critical one has
// no session, tool or title, so it also shows that these are optional.
constexpr const char* kHigh =
    R"({"kind":"finding","severity":"high","rule":"chain.secret_read_then_egress","session":"lab-1","title":"exfil","tool":"curl"})";
constexpr const char* kCritical = R"({"kind":"finding","severity":"critical","rule":"r.crit"})";

// `state` is initialised from `recorder` and `metrics`, so both must stay declared before it:
// members are built in declaration order, whatever the initialiser list says.
struct Fixture {
  explicit Fixture(Mode mode, bool recorder_enabled = true)
      : recorder(FlightRecorder::in_memory(recorder_enabled, 1000)),
        state{std::make_shared<SessionGraph>(), recorder, metrics, mode, true} {}

  // Oldest first.
  std::vector<FlightEvent> events() const {
    // snapshot returns the newest event first; the reverse iterators turn that into the order of
    // recording, so index 0 is the alert and index 1 the halt.
    auto e = recorder->snapshot(1000);
    return {e.rbegin(), e.rend()};
  }

  std::shared_ptr<FlightRecorder> recorder;
  zentu::metrics::MetricsRegistry metrics;
  gov::CorrelationState state;
};

}  // namespace

TEST(VelmotFindingsIntake, HighFindingInEnforceModeRecordsAlertThenHaltAndSetsTools) {
  Fixture f(Mode::Enforce);
  // The CRLF ending must neither break the parse nor add a second, empty finding: accepted stays
  // 1.
  auto summary = control::ingest_velmot_findings(f.state, std::string(kHigh) + "\r\n");
  EXPECT_EQ(
      summary.to_compact_json(),
      R"({"accepted":1,"findings":1,"actionable":1,"action":"kill_tools","kill_scope":"tools","sessions":["lab-1"],"rule_ids":["chain.secret_read_then_egress"]})");
  EXPECT_EQ(f.recorder->kill_scope(), KillScope::Tools);

  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FlightKind::ChainAlert);
  EXPECT_EQ(events[0].plane, "ops");
  EXPECT_EQ(events[0].session, "lab-1");
  EXPECT_EQ(events[0].tool_name, "curl");
  EXPECT_EQ(events[0].provenance, "velmot");
  EXPECT_TRUE(events[0].enforced);
  EXPECT_EQ(events[1].kind, FlightKind::KillSwitch);
  EXPECT_EQ(events[1].provenance, "velmot");
  EXPECT_EQ(events[1].detail, "velmot ingest engaged kill scope tools (1 actionable findings)");
  EXPECT_TRUE(events[1].enforced);
  EXPECT_TRUE(f.recorder->verify());
}

TEST(VelmotFindingsIntake, EachBatchReplacesTheScope) {
  Fixture f(Mode::Enforce);
  // With a high and a critical finding in one batch the wider scope wins, so the result is All
  // rather than Tools.
  control::ingest_velmot_findings(f.state, std::string(kHigh) + "\n" + kCritical);
  EXPECT_EQ(f.recorder->kill_scope(), KillScope::All);
  // A later batch can also narrow the scope: a high finding alone takes it from All back to Tools.
  control::ingest_velmot_findings(f.state, kHigh);
  EXPECT_EQ(f.recorder->kill_scope(), KillScope::Tools);
  // A batch without actionable findings leaves the scope alone.
  control::ingest_velmot_findings(f.state, R"({"severity":"medium"})");
  EXPECT_EQ(f.recorder->kill_scope(), KillScope::Tools);
}

TEST(VelmotFindingsIntake, OutsideEnforceTheScopeStaysAndTheHaltIsRecordedAsNotEnforced) {
  for (Mode mode : {Mode(Mode::Audit), Mode(Mode::Disabled)}) {
    Fixture f(mode);
    // Starting from Llm, neither None nor the requested All, makes a reset as visible as a wrongly
    // applied halt.
    f.recorder->set_kill_scope(KillScope::Llm);
    auto summary = control::ingest_velmot_findings(f.state, kCritical);
    // The summary reports the action the findings call for, even when the mode keeps it from being
    // applied. Whether it took effect is told by the event's `enforced` flag and its detail.
    EXPECT_EQ(summary.action, zentu::velmot::IngestAction::KillAll);
    EXPECT_EQ(f.recorder->kill_scope(), KillScope::Llm) << mode.name();
    auto events = f.events();
    ASSERT_EQ(events.size(), 2u) << mode.name();
    EXPECT_EQ(events[1].kind, FlightKind::KillSwitch);
    EXPECT_FALSE(events[1].enforced);
    EXPECT_EQ(events[1].detail,
              "velmot ingest did not engage kill scope all (1 actionable findings): mode is not enforce");
  }
}

TEST(VelmotFindingsIntake, EmptyBatchRecordsNothingAndDisabledRecorderStillHalts) {
  Fixture quiet(Mode::Enforce);
  auto summary = control::ingest_velmot_findings(quiet.state, "");
  // An empty batch is not an error; it yields a default-constructed summary and leaves no event
  // behind.
  EXPECT_EQ(summary, zentu::velmot::IngestSummary{});
  EXPECT_TRUE(quiet.events().empty());
  EXPECT_EQ(quiet.recorder->kill_scope(), KillScope::None);

  Fixture off(Mode::Enforce, false);
  control::ingest_velmot_findings(off.state, kHigh);
  // Disabling the recorder stops the recording of events but not the halt: the snapshot is empty
  // and the scope still moves to Tools.
  EXPECT_TRUE(off.recorder->snapshot(10).empty());
  EXPECT_EQ(off.recorder->kill_scope(), KillScope::Tools);
}
