// Schema telemetry posted by wrapper processes, replayed into the running
// proxy's counters and seen in its /metrics.

#include <gtest/gtest.h>

#include <string>

#include "support/proxy_fixture.hpp"

namespace {

using zentu::test::BackgroundRuntime;
using zentu::test::MockUpstream;
using zentu::test::Proxy;
using zentu::test::send;

// Matches a whole line, not a substring: a sample ending in "_total 1" is not found in "_total
// 10". The newline put before the text lets its first line match too; a last line without a
// trailing newline does not match.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Member order matters: the upstream needs the runtime and the proxy needs the upstream's URL, and
// destruction runs the other way round. GoogleTest builds a new fixture for each test, so counts
// from one test do not show up in the other's metrics.
class SchemaTelemetryIntake : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no request goes to a proxy that
  // never came up.
  void SetUp() override { ASSERT_TRUE(proxy_.ready()) << proxy_.log(); }

  // With `token` false the header is left out altogether rather than sent with a wrong value.
  zentu::test::Exchange post(const std::string& body, bool token = true) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (token) headers.emplace_back("x-zentu-control-token", Proxy::kToken);
    return send(rt_, "POST", proxy_.control_url() + "/api/schema-telemetry", body, headers);
  }
  std::string metrics() { return send(rt_, "GET", proxy_.control_url() + "/metrics", "").body; }

  BackgroundRuntime rt_;
  MockUpstream upstream_{rt_};
  Proxy proxy_{upstream_.url()};
};

TEST_F(SchemaTelemetryIntake, AcceptedEventsReachTheProxysCollectorsOnlyWithTheToken) {
  // Two usable events and one of unknown kind, which is skipped without spoiling the batch; hence
  // the accepted count of 2 further down.
  const std::string batch =
      R"([{"kind":"validation_latency","duration_ns":1500000000},{"kind":"unavailable","cause":"queue_full"},{"kind":"x"}])";
  auto refused = post(batch, false);
  EXPECT_EQ(refused.status, 401);
  std::string m = metrics();
  // The unlabelled counter is exposed as 0 from the start, while the labelled families have no
  // sample until their first event. That is why the refused batch is checked once by value and
  // twice by absence.
  EXPECT_TRUE(has_line(m, "zentu_schema_queue_saturated_total 0")) << m;
  EXPECT_EQ(m.find("zentu_schema_unavailable_total{"), std::string::npos);
  EXPECT_EQ(m.find("zentu_schema_validation_duration_seconds_count"), std::string::npos);

  auto accepted = post(batch);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.headers.get("content-type"), "application/json");
  EXPECT_EQ(accepted.body, R"({"accepted":2})");
  m = metrics();
  // 1,500,000,000 ns is 1.5 s: above the bucket bound 1, so that bucket stays 0, and within 2.5,
  // which counts 1. The single queue_full event raises two counters, the one labelled by cause and
  // the saturation total.
  for (const char* line : {
           R"(zentu_schema_validation_duration_seconds_bucket{result="ok",le="1"} 0)",
           R"(zentu_schema_validation_duration_seconds_bucket{result="ok",le="2.5"} 1)",
           R"(zentu_schema_validation_duration_seconds_sum{result="ok"} 1.5)",
           R"(zentu_schema_validation_duration_seconds_count{result="ok"} 1)",
           R"(zentu_schema_unavailable_total{cause="queue_full"} 1)",
           "zentu_schema_queue_saturated_total 1",
       })
    EXPECT_TRUE(has_line(m, line)) << line << "\n" << m;
}

TEST_F(SchemaTelemetryIntake, MalformedElementsAreSkippedAndABatchIsCutAt256) {
  // The first batch holds seven elements, each wrong in its own way: fractional, negative or
  // absent duration, wrong letter case in the cause, no kind, not an object, null cause. The
  // second shows that a zero duration is valid and that an unknown key is ignored. The reply is
  // 200 even when nothing was accepted.
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"([{"kind":"validation_latency","duration_ns":1.5},{"kind":"compile_latency","duration_ns":-1},)"
       R"({"kind":"compile_latency"},{"kind":"unavailable","cause":"Queue_full"},{"cause":"deadline"},7,)"
       R"({"kind":"unavailable","cause":null}])",
       R"({"accepted":0})"},
      {R"([{"kind":"compile_latency","duration_ns":0,"extra":true},{"kind":"unavailable","cause":"pool_init"}])",
       R"({"accepted":2})"},
      {"[]", R"({"accepted":0})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  std::string many = "[";
  // 300 events, with a comma before each but the first. The first 256 count and the other 44 are
  // dropped without an error.
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + R"({"kind":"unavailable","cause":"deadline"})";
  many += "]";
  EXPECT_EQ(post(many).body, R"({"accepted":256})");
  const std::string m = metrics();
  // Exactly 256 also proves that the earlier element with cause "deadline" but no kind was not
  // counted. The one compile sample is the zero-duration event.
  EXPECT_TRUE(has_line(m, R"(zentu_schema_unavailable_total{cause="deadline"} 256)")) << m;
  EXPECT_TRUE(has_line(m, R"(zentu_schema_compile_duration_seconds_count{result="ok"} 1)")) << m;

  // Well-formed JSON of the wrong shape gets 422, whereas text that does not parse gets 400.
  auto object = post(R"({"kind":"unavailable","cause":"deadline"})");
  EXPECT_EQ(object.status, 422);
  EXPECT_TRUE(object.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << object.body;
  auto syntax = post("[1,");
  EXPECT_EQ(syntax.status, 400);
}

}  // namespace
