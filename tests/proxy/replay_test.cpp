#include "proxy/replay.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "proxy/fixtures.hpp"

namespace {

using namespace zentu;
using proxy::pipeline::WireForm;
using proxy::testing::drain;

constexpr std::string_view kBoot = ": pellacore bootstrap stream\n\n";

struct Timed {
  std::string bytes;
  std::chrono::steady_clock::duration at;
};

// Drains the stream, noting when each item arrived after the first.
http::Task<std::vector<Timed>> drain_timed(std::unique_ptr<http::BodyStream> s) {
  std::vector<Timed> out;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto item = co_await s->next();
    auto now = std::chrono::steady_clock::now();
    if (!item) {
      out.push_back({"<end>", now - t0});
      break;
    }
    out.push_back({item->value(), now - t0});
  }
  co_return out;
}

class ReplayTest : public ::testing::Test {
 protected:
  std::string replay(std::string raw, proxy::pipeline::RedactionMapHandle map = nullptr,
                     WireForm form = WireForm::OpenAI) {
    auto s =
        proxy::replay::create_cached_replay_stream(std::move(raw), std::move(map), util::Duration{}, form, metrics);
    auto d = loop.run(drain(std::move(s)));
    EXPECT_EQ(d.items.front(), kBoot);
    return d.bytes().substr(kBoot.size());
  }
  http::testing::Loop loop;
  metrics::MetricsRegistry metrics;
};

TEST_F(ReplayTest, ReframesStoredEvents) {
  struct Case {
    std::string stored;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"data: a\r\n\r\ndata: b\r\n\r\ndata: [DONE]\r\n\r\n", "data: a\n\ndata: b\n\ndata: [DONE]\n\n"},
      // A last event without separator is re-framed like the others.
      {"data: a\n\ndata: b", "data: a\n\ndata: b\n\n"},
      {"not sse at all", "not sse at all\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.stored), c.client) << c.stored;
}

TEST_F(ReplayTest, RestoresWithTheReplayingRequestsMap) {
  auto map = std::make_shared<guardrail::redaction_map::RedactionMap>();
  const std::string ph = map->placeholder_for("AKIAABCDEFGHIJKLMNOP");
  const std::string stored =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"id " +
      ph + "\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  std::string with_map = replay(stored, map, WireForm::Anthropic);
  EXPECT_NE(with_map.find("id AKIAABCDEFGHIJKLMNOP"), std::string::npos) << with_map;
  EXPECT_EQ(metrics.redaction_restores_total->get(), 1);
  auto empty = std::make_shared<guardrail::redaction_map::RedactionMap>();
  EXPECT_EQ(replay(stored, empty, WireForm::Anthropic), stored);
}

TEST_F(ReplayTest, PausesAfterEveryEventButNotBeforeTheFirst) {
  // Long enough that "not delayed" holds on a busy machine.
  const auto pause = std::chrono::seconds(1);
  auto s = proxy::replay::create_cached_replay_stream("data: 1\n\ndata: 2\n\n", nullptr,
                                                      util::Duration::from_millis(1000), WireForm::OpenAI, metrics);
  auto items = loop.run(drain_timed(std::move(s)));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].bytes, kBoot);
  EXPECT_EQ(items[1].bytes, "data: 1\n\n");
  EXPECT_EQ(items[2].bytes, "data: 2\n\n");
  EXPECT_EQ(items[3].bytes, "<end>");
  EXPECT_LT(items[1].at, pause);  // the first event is not delayed
  EXPECT_GE(items[2].at - items[1].at, pause);
  EXPECT_GE(items[3].at - items[2].at, pause);  // the last one delays the end
}

}  // namespace
