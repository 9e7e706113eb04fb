// The streaming responses of the model routes and their x-zentu- headers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "budget/budget.hpp"
#include "http/harness.hpp"
#include "proxy/streaming.hpp"

namespace {

using namespace zentu;

// Owns the stream until it has been read to its end. Items are unwrapped without a check, so use
// it only for streams that give no errors.
http::Task<std::vector<std::string>> drain_items(std::unique_ptr<http::BodyStream> s) {
  std::vector<std::string> out;
  while (auto item = co_await s->next()) out.push_back(item->value());
  co_return out;
}

TEST(StreamingResponses, SseResponseHeaders) {
  // The cache status adds one header to the four that are always set.
  EXPECT_EQ(proxy::streaming::sse_response(proxy::streaming::single_chunk_stream("x"), "HIT").headers.size(), 5u);
  EXPECT_EQ(proxy::streaming::sse_response(proxy::streaming::single_chunk_stream("x")).headers.size(), 4u);
  // A line break is not allowed in a header value, so the status header is left out, and the
  // response itself still goes out with 200.
  auto bad = proxy::streaming::sse_response(proxy::streaming::single_chunk_stream("x"), "HI\nT");
  EXPECT_EQ(bad.headers.size(), 4u);
  EXPECT_EQ(bad.status, 200);
}

TEST(StreamingResponses, MeteredStreamCountsOnce) {
  http::testing::Loop loop;
  metrics::MetricsRegistry m;
  // Reads the counter afresh at each call. The labels must match the provider, the route and the
  // streaming flag passed to metered_stream below, or a different series is read.
  auto count = [&] { return m.requests_total->with_label_values({"anthropic", "/v1/messages", "true"}).get(); };
  auto metered =
      proxy::streaming::metered_stream(proxy::streaming::single_chunk_stream("loop break"), m, "anthropic", "claude",
                                       "/v1/messages", true, "HIT", std::chrono::steady_clock::now());
  auto* raw = metered.get();
  auto items = loop.run(drain_items(std::move(metered)));
  EXPECT_EQ(items, std::vector<std::string>{"loop break"});
  EXPECT_EQ(count(), 1);  // ended and destroyed: still once
  (void)raw;
  {
    // Never read: leaving the scope destroys it, and that alone must count the request, as when a
    // client disconnects before the first chunk.
    auto dropped =
        proxy::streaming::metered_stream(proxy::streaming::single_chunk_stream("x"), m, "anthropic", "claude",
                                         "/v1/messages", true, "HIT", std::chrono::steady_clock::now());
  }
  EXPECT_EQ(count(), 2);
}

TEST(StreamingResponses, HeaderSetters) {
  http::Headers h;
  proxy::streaming::try_set_header(h, "x-zentu-a", "1");
  // Setting a name again replaces the earlier value instead of adding a second field.
  proxy::streaming::try_set_header(h, "x-zentu-a", "2");
  proxy::streaming::try_set_header(h, "bad name", "3");
  proxy::streaming::try_set_header(h, "x-zentu-b", "ctl\x01");
  // A tab and bytes above 0x7F are allowed in a value, while the control byte in the line before
  // is not.
  proxy::streaming::try_set_header(h, "x-zentu-c", "tab\tand \xc3\xa9");
  EXPECT_EQ(h.get_all("x-zentu-a"), std::vector<std::string_view>{"2"});
  EXPECT_FALSE(h.contains("x-zentu-b"));
  EXPECT_TRUE(h.contains("x-zentu-c"));
  // Only a and c remain, which also shows that the name with a space was refused.
  EXPECT_EQ(h.size(), 2u);

  http::Headers r;
  proxy::streaming::attach_redaction_count(r, 0);
  // A count of zero adds no header at all, rather than a "0".
  EXPECT_TRUE(r.empty());
  proxy::streaming::attach_redaction_count(r, 3);
  EXPECT_EQ(r.get("x-zentu-redacted"), "3");
}

TEST(StreamingResponses, GuardrailHeadersAndBudgetRemaining) {
  budget::BudgetTracker tracker(1000, false, budget::BudgetTracker::kDefaultIdleWindow);
  tracker.record("t:over", 1200);
  tracker.record("t:some", 250);
  struct Case {
    std::string scope;
    std::string remaining;
  };
  // With a limit of 1000, 1200 used gives 0 and not -200, 250 used leaves 750, and a scope without
  // records has the full 1000.
  for (const Case& c : std::vector<Case>{{"t:over", "0"}, {"t:some", "750"}, {"t:none", "1000"}}) {
    http::Headers h;
    proxy::streaming::attach_guardrail_headers(h, std::nullopt, 42, tracker, c.scope,
                                               zentu_types::mode::EnforcementMode::Audit);
    EXPECT_EQ(h.get("x-zentu-mode"), "audit");
    EXPECT_EQ(h.get("x-zentu-tokens-used"), "42");
    EXPECT_EQ(h.get("x-zentu-budget-remaining"), c.remaining) << c.scope;
    EXPECT_FALSE(h.contains("x-zentu-injection-warning"));
  }
  // A limit of zero means no budget, so no remaining amount is reported.
  budget::BudgetTracker none(0, false, budget::BudgetTracker::kDefaultIdleWindow);
  http::Headers h;
  guardrail::injection::InjectionHit hit{"ignore_previous", "snippet", "user"};
  proxy::streaming::attach_guardrail_headers(h, hit, 0, none, "s", zentu_types::mode::EnforcementMode::Enforce);
  EXPECT_FALSE(h.contains("x-zentu-budget-remaining"));
  // The header carries the first string of the hit, not the snippet of the user's text.
  EXPECT_EQ(h.get("x-zentu-injection-warning"), "ignore_previous");
  EXPECT_EQ(h.get("x-zentu-mode"), "enforce");
}

}  // namespace
