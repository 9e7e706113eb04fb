/*
 * Drives the answer pipeline with scripted upstream chunks and compares three results: the items
 * the client receives, the entry left in the cache and the metric counters. The fixture's run()
 * wraps the pipeline in the bootstrap comment and drains it on an event loop, so a test can look
 * at the cache as soon as run() returns. The later tests call the frame functions and the
 * bootstrap wrapper directly, without a store.
 */
#include "proxy/pipeline.hpp"

#include <gtest/gtest.h>

#include "cache/write_behind.hpp"
#include "proxy/fixtures.hpp"

namespace {

using namespace zentu;
using proxy::pipeline::WireForm;
using proxy::testing::drain;
using proxy::testing::Drained;
using proxy::testing::ScriptedBody;
using proxy::testing::TempStore;

// A line that starts with a colon is a comment in server-sent events, so clients skip it; the
// blank line closes it.
constexpr std::string_view kBoot = ": pellacore bootstrap stream\n\n";

// A CRLF-framed OpenAI answer and what the client gets for it.
const std::string kOpenAiCrlf =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\r\n\r\n"
    ": keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"index\":0}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n";
// The same events with LF line ends. The keep-alive comment stays, because it is forwarded like
// any other frame.
const std::string kOpenAiLf =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"},\"index\":0}]}\n\n"
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"index\":0}]}\n\n"
    "data: [DONE]\n\n";

// Already LF-framed, so the client should get exactly these bytes. Its last event, message_stop,
// marks a complete answer only under the Anthropic form.
const std::string kAnthropic =
    "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
    "\"text_delta\",\"text\":\"hi\"}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

class PipelineTest : public ::testing::Test {
 protected:
  // An empty key turns caching off, a null map means there are no secrets to restore, and a pool
  // matters only when the background writer is full. The store and the metrics belong to the
  // fixture, so several runs within one test add up.
  Drained run(std::vector<std::string> chunks, std::string key, WireForm form = WireForm::OpenAI,
              proxy::pipeline::RedactionMapHandle map = nullptr, std::shared_ptr<http::BlockingPool> pool = nullptr) {
    auto upstream = std::make_unique<ScriptedBody>(std::move(chunks), upstream_destroyed);
    // What the client receives: the comment, then the pipeline's items.
    auto s = proxy::pipeline::with_bootstrap_comment(
        proxy::pipeline::create_processing_pipeline(std::move(upstream), tmp.store(), std::move(key), "gpt-x", metrics,
                                                    form, std::move(map), std::move(pool)));
    return loop.run(drain(std::move(s)));
  }
  // Keeps a store failure apart from a miss: a failed read fails the test here, while a key that
  // is not there just gives an empty result for the caller to judge.
  std::optional<cache::entry::Entry> cached(const std::string& key) {
    auto got = tmp.store().get(key);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  double stores(std::string_view provider) { return metrics.cache_stores_total->with_label_values({provider}).get(); }

  http::testing::Loop loop;
  TempStore tmp;
  metrics::MetricsRegistry metrics;
  // Shared with each scripted body, so the count can still be read after the pipeline has
  // destroyed its upstream.
  std::shared_ptr<int> upstream_destroyed = std::make_shared<int>(0);
};

TEST_F(PipelineTest, ChunksSplitAnywhereGiveTheSameClientBytesAndCacheEntry) {
  const std::string& up = kOpenAiCrlf;
  // Every split point, with the cache entry checked.
  for (std::size_t i = 0; i <= up.size(); ++i) {
    // A key of its own for each split means no run can pass on an entry left by an earlier one,
    // and the totals below can be exact.
    std::string key = "k" + std::to_string(i);
    // At i = 0 the first chunk is empty and at i = size the second is. In between, the cut also
    // falls inside a CR LF pair and between the two line ends that close an event.
    Drained d = run({up.substr(0, i), up.substr(i)}, key);
    ASSERT_EQ(d.items.front(), kBoot);
    ASSERT_EQ(d.bytes(), std::string(kBoot) + kOpenAiLf) << i;
    auto e = cached(key);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->raw_sse, up);  // CRLF stays CRLF in the cache
    EXPECT_EQ(e->model, "gpt-x");
    EXPECT_GT(e->created_at, 0);
  }
  // A text of N bytes has N + 1 split points, counting both ends, and each run stored once.
  EXPECT_EQ(stores("openai"), up.size() + 1);
  EXPECT_EQ(metrics.cache_entries->get(), up.size() + 1);
  // Every pair of split points (three chunks), client bytes only.
  for (std::size_t i = 0; i <= up.size(); ++i)
    for (std::size_t j = i; j <= up.size(); ++j)
      ASSERT_EQ(run({up.substr(0, i), up.substr(i, j - i), up.substr(j)}, "").bytes(), std::string(kBoot) + kOpenAiLf)
          << i << "," << j;
}

TEST_F(PipelineTest, OneItemPerCompleteEvent) {
  // The first chunk holds two whole events and the start of a third. Events a and b come out as
  // separate items, and c waits until the second chunk brings its blank line.
  Drained d = run({"data: a\n\ndata: b\n\ndata: c", "\n\ndata: [DONE]\n\n"}, "k");
  std::vector<std::string> want{std::string(kBoot), "data: a\n\n", "data: b\n\n", "data: c\n\n", "data: [DONE]\n\n"};
  EXPECT_EQ(d.items, want);
}

TEST_F(PipelineTest, IncompleteAnswersAreForwardedButNotStored) {
  struct Case {
    // Doubles as the cache key, so it must differ between cases.
    const char* name;
    std::vector<std::string> chunks;
    std::string client;
    WireForm form = WireForm::OpenAI;
  };
  const std::vector<Case> cases = {
      {"no done", {"data: a\n\n"}, "data: a\n\n"},
      // The drained rest goes out as it came and is not tested for the end.
      {"done without separator", {"data: a\r\n\r\n", "data: [DONE]"}, "data: a\n\ndata: [DONE]"},
      {"anthropic end on the openai form", {kAnthropic}, kAnthropic, WireForm::OpenAI},
      {"empty body", {}, ""},
  };
  for (const auto& c : cases) {
    Drained d = run(c.chunks, c.name, c.form);
    // For the empty body only the first item and the absent cache entry are checked.
    if (!c.client.empty()) {
      EXPECT_EQ(d.bytes(), std::string(kBoot) + c.client) << c.name;
    }
    EXPECT_EQ(d.items.front(), kBoot) << c.name;
    EXPECT_FALSE(cached(c.name)) << c.name;
  }
  EXPECT_EQ(stores("openai"), 0);
}

TEST_F(PipelineTest, AnthropicMessageStopIsStored) {
  // The same bytes as in the case above that stored nothing; the wire form alone makes
  // message_stop count as the end.
  Drained d = run({kAnthropic}, "a", WireForm::Anthropic);
  EXPECT_EQ(d.bytes(), std::string(kBoot) + kAnthropic);
  auto e = cached("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->raw_sse, kAnthropic);
  EXPECT_EQ(stores("anthropic"), 1);
}

// When the background writer has no room, the answer is written on the
// blocking pool (the worker thread must not wait for a disk or for Redis),
// and the stream ends after the write.
TEST_F(PipelineTest, FullWriterQueueWritesOnThePool) {
  // With zero limits no entry fits the queue, so the write has to take the pool path.
  tmp.store().enable_write_behind({.max_entries = 0, .max_bytes = 0});
  auto pool = std::make_shared<http::BlockingPool>(1);
  Drained d = run({kOpenAiLf}, "pooled", WireForm::OpenAI, nullptr, pool);
  EXPECT_EQ(d.bytes(), std::string(kBoot) + kOpenAiLf);
  // No flush is needed before this read, since the stream does not end until the pool has written
  // the entry.
  auto e = cached("pooled");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->raw_sse, kOpenAiLf);
  EXPECT_EQ(stores("openai"), 1);
}

TEST_F(PipelineTest, EmptyKeyStoresNothing) {
  // The answer is complete, so only the empty key can be what prevents the write.
  Drained d = run({kOpenAiLf}, "");
  EXPECT_EQ(d.bytes(), std::string(kBoot) + kOpenAiLf);
  EXPECT_EQ(stores("openai"), 0);
  // Counting the whole store also rules out an entry saved under some other key.
  EXPECT_EQ(tmp.store().count().value(), 0u);
}

TEST_F(PipelineTest, ResetMidBodyEndsWithOneErrorAndStoresNothing) {
  // The unfinished "data: par" is dropped when the error arrives, unlike the rest left at a normal
  // end, which is forwarded. The chunk after the error must not be delivered, although it would
  // complete the answer.
  Drained d = run({"data: a\n\ndata: par", "!ERR:connection reset", "data: [DONE]\n\n"}, "r");
  std::vector<std::string> want{std::string(kBoot), "data: a\n\n", "!ERR:connection reset"};
  EXPECT_EQ(d.items, want);
  EXPECT_FALSE(cached("r"));
  // The upstream body must be gone, and destroyed exactly once, after the error.
  EXPECT_EQ(*upstream_destroyed, 1);
}

TEST_F(PipelineTest, SecretsGoToTheClientAndPlaceholdersToTheCache) {
  auto map = std::make_shared<guardrail::redaction_map::RedactionMap>();
  const std::string ph = map->placeholder_for("sk-live-SECRET");
  // The split deltas below spell this placeholder out by hand, so the test stops here if its form
  // or its numbering changes.
  ASSERT_EQ(ph, "[REDACTED_SECRET_1]");
  const std::string up = "data: {\"choices\":[{\"delta\":{\"content\":\"key " + ph +
                         " ok\"},\"index\":0}]}\n\n"
                         // Split over two deltas.
                         "data: {\"choices\":[{\"delta\":{\"content\":\"again [REDACTED_SEC\"},\"index\":0}]}\n\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"RET_1]!\"},\"index\":0}]}\n\n"
                         "data: [DONE]\n\n";
  Drained d = run({up}, "s", WireForm::OpenAI, map);
  const std::string client = d.bytes();
  EXPECT_NE(client.find("key sk-live-SECRET ok"), std::string::npos) << client;
  // The halves "[REDACTED_SEC" and "RET_1]" arrive in separate events, so the start has to be held
  // back until the rest shows whether it is a placeholder. The secret then comes out in one piece,
  // directly before the "!".
  EXPECT_NE(client.find("sk-live-SECRET!"), std::string::npos) << client;
  EXPECT_EQ(client.find("REDACTED"), std::string::npos) << client;
  // The leading newline shows that the end marker still starts a line of its own after the
  // restored text.
  EXPECT_NE(client.find("\ndata: [DONE]\n\n"), std::string::npos);
  auto e = cached("s");
  ASSERT_TRUE(e);
  // The cache keeps the upstream bytes, placeholders and split included, so no secret reaches the
  // store.
  EXPECT_EQ(e->raw_sse, up);
  // One whole placeholder and one split one; the split one counts once, not once per half.
  EXPECT_EQ(metrics.redaction_restores_total->get(), 2);
}

TEST_F(PipelineTest, PlaceholderInADrainedLastEventIsNotRestored) {
  auto map = std::make_shared<guardrail::redaction_map::RedactionMap>();
  const std::string ph = map->placeholder_for("hunter2-password");
  // There is no blank line at the end, so this never becomes a complete frame and goes out as raw
  // bytes, past the restoring step.
  const std::string tail = "data: {\"choices\":[{\"delta\":{\"content\":\"" + ph + "\"},\"index\":0}]}";
  Drained d = run({tail}, "d", WireForm::OpenAI, map);
  EXPECT_EQ(d.bytes(), std::string(kBoot) + tail);
  EXPECT_EQ(metrics.redaction_restores_total->get(), 0);
}

TEST(PipelineFrames, RestoreFramePayloadsRewritesDataLinesOnly) {
  metrics::MetricsRegistry metrics;
  auto map = std::make_shared<guardrail::redaction_map::RedactionMap>();
  const std::string ph = map->placeholder_for("alice@example.com");
  auto frame = sse::frame::parse_frame_bytes(
      "id: 7\ndata: {\"id\":\"x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + ph + "\"}}]}\n\n");
  auto out = proxy::pipeline::restore_frame_payloads(frame, *map, WireForm::OpenAI, metrics);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "id: 7");
  // The payload is parsed and written again with its keys sorted, so "choices" now comes before
  // "id". Compare such output as sorted JSON, not with the upstream text.
  EXPECT_EQ(out.lines[1],
            "data: {\"choices\":[{\"delta\":{\"content\":\"alice@example.com\"},\"index\":0}],\"id\":\"x\"}");
  EXPECT_EQ(metrics.redaction_restores_total->get(), 1);

  auto done = sse::frame::parse_frame_bytes("data: [DONE]\n\n");
  // The end marker is not JSON and must pass unchanged even when a map is present.
  EXPECT_EQ(proxy::pipeline::client_frame_bytes(done, map, WireForm::OpenAI, metrics), "data: [DONE]\n\n");
  // No secrets: the frame goes out as parsed, only re-framed.
  auto crlf = sse::frame::parse_frame_bytes("data: {\"b\":1, \"a\":2}\r\n\r\n");
  // The key order and the space after the comma survive; a payload that was parsed and written
  // again would have lost both.
  EXPECT_EQ(proxy::pipeline::client_frame_bytes(crlf, nullptr, WireForm::OpenAI, metrics),
            "data: {\"b\":1, \"a\":2}\n\n");
}

}  // namespace

namespace {

// Counts how often it is asked for an item.
class CountingBody final : public zentu::http::BodyStream {
 public:
  // The counter is not owned and must outlive the body, which the stream under test takes over.
  explicit CountingBody(int* asked) : asked_(asked) {}
  zentu::http::Task<std::optional<zentu::http::StreamChunk>> next() override {
    // The first request gives the chunk and later ones give the end. Requests that only learn of
    // the end are counted too.
    if ((*asked_)++ == 0) co_return zentu::http::StreamChunk(std::string("data: a\n\n"));
    co_return std::nullopt;
  }

 private:
  int* asked_;
};

zentu::http::Task<std::string> first_item(zentu::http::BodyStream& s) {
  auto item = co_await s.next();
  co_return item && item->has_value() ? item->value() : std::string("<none>");
}

TEST(BootstrapComment, SentBeforeTheAnswerIsAskedForAnythingThenTheAnswerAsItIs) {
  zentu::http::testing::Loop loop(1);
  int asked = 0;
  auto s = zentu::proxy::pipeline::with_bootstrap_comment(std::make_unique<CountingBody>(&asked));
  EXPECT_EQ(loop.run(first_item(*s)), kBoot);
  EXPECT_EQ(asked, 0);
  // Reading goes on with the same stream, so the comment must not appear a second time.
  auto rest = loop.run(zentu::proxy::testing::drain(std::move(s)));
  EXPECT_EQ(rest.items, std::vector<std::string>{"data: a\n\n"});
  // One request for the chunk and one that found the end.
  EXPECT_EQ(asked, 2);
}

}  // namespace
