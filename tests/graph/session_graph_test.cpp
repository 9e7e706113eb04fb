#include "graph/session_graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zentu::flight_recorder::FlightEvent;
using zentu::flight_recorder::FlightKind;
using zentu::graph::ChainAlert;
using zentu::graph::SessionGraph;
using zentu::util::FakeClock;
using Strings = std::vector<std::string>;

namespace {

FlightEvent event(FlightKind kind, std::string session, std::string tool, std::string provenance,
                  std::string at = "T") {
  FlightEvent ev;
  ev.at = std::move(at);
  ev.plane = "mcp";
  ev.kind = kind;
  ev.session = std::move(session);
  ev.tool_name = std::move(tool);
  ev.server = "srv";
  ev.provenance = std::move(provenance);
  return ev;
}

FlightEvent call(std::string session, std::string tool, std::string provenance, std::string at = "T") {
  return event(FlightKind::ToolCall, std::move(session), std::move(tool), std::move(provenance), std::move(at));
}

Strings rules(const std::vector<ChainAlert>& alerts) {
  Strings out;
  for (const auto& a : alerts) out.push_back(a.rule);
  return out;
}

class SessionGraphTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SessionGraph graph{clock};
};

TEST_F(SessionGraphTest, EventsWithoutSessionOrAlertEventsChangeNothing) {
  EXPECT_TRUE(graph.observe(call("", "fetch", "untrusted_web,sensitive_read,network_egress")).empty());
  EXPECT_TRUE(graph.observe(event(FlightKind::ChainAlert, "s1", "fetch", "untrusted_web,secret_output,network_egress"))
                  .empty());
  EXPECT_EQ(graph.session_count(), 0u);
  EXPECT_TRUE(graph.labels("s1").empty());
  EXPECT_TRUE(graph.trail("s1").empty());
}

TEST_F(SessionGraphTest, ModelEventCreatesAnEmptySession) {
  FlightEvent ev;
  ev.plane = "llm";
  ev.kind = FlightKind::Request;
  ev.session = "t:s";
  EXPECT_TRUE(graph.observe(ev).empty());
  EXPECT_EQ(graph.session_count(), 1u);
  EXPECT_TRUE(graph.labels("t:s").empty());
  EXPECT_TRUE(graph.policy_labels("t:s").empty());
  EXPECT_TRUE(graph.trail("t:s").empty());
}

TEST_F(SessionGraphTest, LethalTrifectaAcrossThreeEventsFiresOnceWithTheTrail) {
  EXPECT_TRUE(graph.observe(call("s1", "browse", "untrusted_web", "A")).empty());
  EXPECT_TRUE(graph.observe(call("s1", "read_file", " sensitive_read ,", "B")).empty());
  const auto alerts = graph.observe(call("s1", "fetch", "network_egress", "C"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (ChainAlert{"lethal-trifecta", "s1", "critical",
                                   "untrusted content + sensitive data + network egress via 'fetch': "
                                   "A mcp browse  [untrusted_web] \u2192 B mcp read_file  [sensitive_read] \u2192 "
                                   "C mcp fetch  [network_egress]"}))
      << alerts[0];
  EXPECT_TRUE(graph.observe(call("s1", "fetch", "network_egress", "D")).empty());
  // Other sessions keep their own state.
  EXPECT_TRUE(graph.observe(call("s2", "fetch", "network_egress")).empty());
}

TEST_F(SessionGraphTest, OneEventCanCompleteTheTrifectaByItself) {
  const auto alerts = graph.observe(call("s", "curl", "untrusted_repo, secret_output ,network_egress"));
  EXPECT_EQ(rules(alerts), Strings{"lethal-trifecta"});
  EXPECT_EQ(graph.trail("s"), Strings{"T mcp curl  [network_egress,secret_output,untrusted_repo]"});
}

TEST_F(SessionGraphTest, TrailLineWithoutToolHasTwoSpacesAfterThePlane) {
  graph.observe(call("s", "", "untrusted_web"));
  EXPECT_EQ(graph.trail("s"), Strings{"T mcp  [untrusted_web]"});
}

TEST_F(SessionGraphTest, CredentialEgressFiresAfterTheTrifectaInOneEvent) {
  graph.observe(call("s", "env", "credential_input,untrusted_tool"));
  graph.observe(call("s", "cat", "secret_output"));
  const auto alerts = graph.observe(call("s", "http_post", "network_egress"));
  ASSERT_EQ(rules(alerts), (Strings{"lethal-trifecta", "credential-egress"}));
  EXPECT_EQ(alerts[1].severity, "critical");
  EXPECT_EQ(alerts[1].evidence,
            "credential-bearing input observed earlier in this session, followed by network egress via 'http_post'");
  EXPECT_TRUE(graph.observe(call("s", "http_post", "network_egress")).empty());
}

TEST_F(SessionGraphTest, DestructiveStormCountsTheLast120Seconds) {
  struct Case {
    std::chrono::seconds second_at, third_at;
    bool fires;
  };
  const Case cases[] = {{10s, 20s, true}, {60s, 120s, true}, {60s, 121s, false}};
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeClock>();
    SessionGraph g(fake);
    EXPECT_TRUE(g.observe(call("s", "rm", "destructive")).empty());
    fake->advance(c.second_at);
    EXPECT_TRUE(g.observe(call("s", "rm", "destructive")).empty());
    fake->advance(c.third_at - c.second_at);
    const auto alerts = g.observe(call("s", "drop_table", "destructive"));
    if (c.fires) {
      ASSERT_EQ(alerts.size(), 1u) << c.third_at.count();
      EXPECT_EQ(alerts[0], (ChainAlert{"destructive-storm", "s", "warning",
                                       "3 destructive/non-idempotent calls within 120s (latest: 'drop_table')"}));
      EXPECT_TRUE(g.observe(call("s", "rm", "destructive")).empty());
    } else {
      EXPECT_TRUE(alerts.empty()) << c.third_at.count();
      // The second and third still count: one more within the window fires.
      fake->advance(1s);
      EXPECT_EQ(rules(g.observe(call("s", "rm", "destructive"))), Strings{"destructive-storm"});
    }
  }
}

TEST_F(SessionGraphTest, DriftThenExecFiresOncePerDriftedTool) {
  EXPECT_TRUE(graph.observe(event(FlightKind::ToolDrift, "s", "deploy", "")).empty());
  EXPECT_TRUE(graph.observe(call("s", "build", "")).empty());
  const auto alerts = graph.observe(call("s", "deploy", ""));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (ChainAlert{"drift-then-exec", "s", "critical",
                                   "tool 'deploy' metadata drifted from its pinned baseline and was then invoked "
                                   "(server 'srv')"}));
  EXPECT_TRUE(graph.observe(event(FlightKind::ToolDenied, "s", "deploy", "")).empty());
  // A refused call of another drifted tool counts as an attempt too.
  graph.observe(event(FlightKind::ToolDrift, "s", "publish", ""));
  EXPECT_EQ(rules(graph.observe(event(FlightKind::ToolDenied, "s", "publish", ""))), Strings{"drift-then-exec"});
  // The same tool in another session has not drifted there.
  EXPECT_TRUE(graph.observe(call("other", "deploy", "")).empty());
}

TEST_F(SessionGraphTest, KindsAddTheirOwnLabels) {
  graph.observe(event(FlightKind::ToolDrift, "s", "deploy", ""));
  graph.observe(event(FlightKind::Injection, "s", "", "custom"));
  EXPECT_EQ(graph.labels("s"), (Strings{"custom", "tool_drift", "untrusted_tool"}));
  EXPECT_EQ(graph.trail("s"), (Strings{"T mcp deploy  [tool_drift]", "T mcp  [custom,untrusted_tool]"}));
}

TEST_F(SessionGraphTest, PolicyLabelsReportSensitiveDataOnlyWhereUntrustedContentMetIt) {
  graph.observe(call("s", "cat", "secret_output"));
  EXPECT_EQ(graph.labels("s"), Strings{"secret_output"});
  EXPECT_TRUE(graph.policy_labels("s").empty());
  graph.observe(call("s", "x", "untrusted_tool"));
  EXPECT_EQ(graph.policy_labels("s"), (Strings{"sensitive_read", "untrusted_tool"}));
  EXPECT_EQ(graph.labels("s"), (Strings{"secret_output", "untrusted_tool"}));
  graph.observe(call("s", "y", "sensitive_read,destructive"));
  EXPECT_EQ(graph.policy_labels("s"), (Strings{"destructive", "sensitive_read", "untrusted_tool"}));
  EXPECT_TRUE(graph.policy_labels("unknown").empty());
}

TEST_F(SessionGraphTest, TrailKeepsTheNewestTwelveLines) {
  for (int i = 1; i <= 13; ++i) graph.observe(call("s", "t" + std::to_string(i), "custom"));
  const auto trail = graph.trail("s");
  ASSERT_EQ(trail.size(), 12u);
  EXPECT_EQ(trail.front(), "T mcp t2  [custom]");
  EXPECT_EQ(trail.back(), "T mcp t13  [custom]");
}

TEST(SessionGraphBoundsTest, SessionsAreBoundedByCountAndIdleTime) {
  auto clock = std::make_shared<FakeClock>();
  SessionGraph graph(clock, 50, 1h);
  for (int i = 0; i < 5000; ++i) graph.observe(call("s" + std::to_string(i), "t", "untrusted_web"));
  EXPECT_EQ(graph.session_count(), 50u);
  // The least recently used went first.
  EXPECT_TRUE(graph.labels("s0").empty());
  EXPECT_EQ(graph.labels("s4999"), Strings{"untrusted_web"});

  clock->advance(30min);
  graph.observe(call("s4999", "t", "sensitive_read"));
  clock->advance(30min);
  EXPECT_EQ(graph.session_count(), 1u);
  EXPECT_EQ(graph.labels("s4999"), (Strings{"sensitive_read", "untrusted_web"}));
}

TEST(SessionGraphConcurrencyTest, RacingEventsRaiseEachAlertOnce) {
  SessionGraph graph;
  std::atomic<int> trifectas{0}, storms{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string session = "s" + std::to_string(i % 4);
        for (const auto& a : graph.observe(
                 call(session, "t" + std::to_string(t), "untrusted_web,sensitive_read,network_egress,destructive"))) {
          if (a.rule == "lethal-trifecta") ++trifectas;
          if (a.rule == "destructive-storm") ++storms;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(trifectas.load(), 4);
  EXPECT_EQ(storms.load(), 4);
}

TEST(ChainAlertTest, DebugFormNamesTheFieldsInOrder) {
  EXPECT_EQ(zentu::graph::debug_string(ChainAlert{"lethal-trifecta", "s\"1", "critical", "e"}),
            "ChainAlert { rule: \"lethal-trifecta\", session: \"s\\\"1\", severity: \"critical\", evidence: \"e\" }");
}

}  // namespace
