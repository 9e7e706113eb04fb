/*
 * Drives the checks that stand in front of a model request (kill switch, rate limit, tool storm,
 * circuit breaker) and the refusal they build. The Governance fixture owns the state and a fake
 * clock; configure() sets the limits and installs a new recorder, limiter and count store, and
 * gate() or breaker() runs a check and then collects the newly recorded events. For the three
 * limits, Audit records a hit and lets the request go on, Enforce records and refuses, and
 * Disabled skips the check, while the kill switch refuses in all three modes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "governance/governance.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"
#include "problem/problem.hpp"
#include "telemetry/log.hpp"

using namespace std::chrono_literals;
namespace gov = zentu::governance;
namespace zlog = zentu::telemetry::log;
using zentu::flight_recorder::FlightKind;
using zentu::flight_recorder::FlightRecorder;
using zentu::flight_recorder::KillScope;
using zentu::models::unified::UnifiedMessage;
using zentu::models::unified::UnifiedRequest;
using zentu::util::FakeClock;
using Mode = zentu_types::mode::EnforcementMode;
using Json = zentu::json::Value;

namespace {

// Returns the body whichever way the response carries it: a plain body directly, a streamed one by
// reading it to the end on a runtime made for this call.
std::string read_body(zentu::http::Response& r) {
  if (!r.is_streamed()) return r.body;
  std::string out;
  zentu::http::Runtime rt(1);
  // The coroutine uses out, r and the temporary lambda by reference. They stay alive because
  // block_on waits for the read to finish before the statement ends.
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto all = co_await zentu::http::read_to_end(*r.stream);
    out = all.value();
  }());
  return out;
}

// Gives a missing header a text of its own, so a failed comparison tells it apart from a header
// that is present but empty.
std::string header(const zentu::http::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("<absent>");
}

// A flat copy of the event fields that the tests compare. It stays readable after configure() has
// replaced the recorder the event came from.
struct Recorded {
  FlightKind kind;
  std::string provider, model, route, cache_status, session, detail;
  bool enforced;
  std::uint64_t estimated_tokens;
  std::uint32_t redaction_count;
  zentu::util::Clock::duration elapsed;
};

// An assistant message with no text and one tool call. Each such message adds one to the tool
// rounds of a conversation.
UnifiedMessage tool_round() {
  UnifiedMessage m;
  m.role = "assistant";
  m.content = nullptr;
  m.tool_calls =
      Json::array({Json{{"id", "1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}});
  return m;
}

// Puts one user message first and the tool rounds after it, so request(false, 3) has four messages
// and counts as three rounds.
UnifiedRequest request(bool stream, int tool_rounds = 0) {
  UnifiedRequest r;
  r.model = "gpt-test";
  r.stream = stream;
  UnifiedMessage u;
  u.role = "user";
  u.content = "hi";
  r.messages.push_back(u);
  for (int i = 0; i < tool_rounds; ++i) r.messages.push_back(tool_round());
  return r;
}

class Governance : public ::testing::Test {
 protected:
  // A rate, tool-round maximum or threshold of zero turns that check off. The clock, the metrics
  // and the events vector carry over from one call to the next, so a test that loops over modes
  // has to allow for what earlier rounds left in them.
  void configure(Mode mode, std::uint32_t rate, std::uint32_t max_tool_rounds = 0, std::uint32_t threshold = 4,
                 std::uint64_t window = 60) {
    state.settings.mode = mode;
    state.settings.max_tool_rounds = max_tool_rounds;
    state.settings.circuit_breaker_threshold = threshold;
    state.settings.circuit_breaker_window_secs = window;
    state.correlation.recorder = FlightRecorder::in_memory(true, 100);
    // The new recorder numbers its events afresh. With the old mark kept, collect() would take
    // them for events it had already seen.
    last_seq = 0;
    state.rate_limiter = std::make_shared<gov::SessionRateLimiter>(rate, clock);
    state.circuit_counts = gov::make_circuit_counts(window, clock);
    state.clock = clock;
  }

  // The start time is taken here, so any time that passes between call() and the check shows up as
  // the latency of the recorded event.
  gov::GateCall call(bool openai = true, std::string session = "t:s") {
    session_store = std::move(session);
    return gov::GateCall{openai ? "openai" : "anthropic", openai ? "/v1/chat/completions" : "/v1/messages", openai,
                         session_store, clock->now()};
  }

  // Collects whether or not the request was refused, because Audit records events for requests
  // that it lets through.
  std::optional<zentu::http::Response> gate(const UnifiedRequest& r, const gov::GateCall& c) {
    auto refused = gov::check_early_governance(state, r, c);
    collect();
    return refused;
  }
  std::optional<zentu::http::Response> gate(const UnifiedRequest& r) { return gate(r, call()); }

  // The key alone decides which requests count as identical: a plain and a streaming request under
  // the same key add to one count.
  std::optional<zentu::http::Response> breaker(const UnifiedRequest& r, std::string_view key = "cache:t:s:m:abc") {
    auto refused = gov::trip_circuit_breaker(state, key, r, call());
    collect();
    return refused;
  }

  double loops_stopped() const { return state.correlation.metrics.agent_loops_stopped_total->get(); }

  // The events the gates recorded since the last look, oldest first.
  void collect() {
    auto recent = state.correlation.recorder->snapshot(1000);
    // Snapshots come newest first, so walking backwards gives the order of recording.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      // A snapshot still contains the events copied by an earlier collect(); the sequence number
      // keeps them from being added twice.
      if (it->seq <= last_seq) continue;
      last_seq = it->seq;
      events.push_back(Recorded{it->kind, it->provider, it->model, it->route, it->cache_status, it->session, it->detail,
                                it->enforced, it->estimated_tokens, it->redaction_count,
                                std::chrono::milliseconds(it->latency_ms)});
    }
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  gov::GovernanceState state;
  std::string session_store;
  std::vector<Recorded> events;
  std::uint64_t last_seq = 0;
};

// ---- refusal ---------------------------------------------------------------

TEST(GovernanceRefusal, BothWireFormsAndBothClientKinds) {
  const std::string detail = "Rate limit: session exceeded 1 requests/minute (token bucket).";
  const std::string openai_sse =
      "data: {\"choices\": [{\"delta\": {\"content\": \"\\n\\n[ZENTU RATE LIMIT]: " + detail +
      "\"},\"finish_reason\": \"stop\"}]}\n\ndata: [DONE]\n\n";
  const std::string anthropic_sse =
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\n\\n[ZENTU "
      "RATE LIMIT]: " +
      detail +
      "\"}}\n\n"
      "event: message_stop\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  const std::string problem =
      zentu::problem::ProblemDetails{std::string(zentu::problem::kProblemTypeUri), "RATE LIMIT", 429, detail}.to_json();
  struct Case {
    bool stream;
    bool openai;
    Mode mode;
    int status;
    std::string content_type;
    std::string body;
    bool streamed;
  };
  // The stream flag alone picks between status 200 with an event stream and 429 with a problem
  // document. The client kind changes only the wire form of the stream, and the mode only a
  // header. Even Disabled yields a refusal, because this function builds one without deciding
  // whether it is due.
  const Case cases[] = {
      {true, true, Mode::Enforce, 200, "text/event-stream", openai_sse, true},
      {true, false, Mode::Audit, 200, "text/event-stream", anthropic_sse, true},
      {false, true, Mode::Disabled, 429, "application/problem+json", problem, false},
      {false, false, Mode::Enforce, 429, "application/problem+json", problem, false},
  };
  for (const auto& c : cases) {
    auto r = gov::governance_refusal(c.stream, c.openai, "RATE LIMIT", detail, c.mode);
    SCOPED_TRACE(std::string(c.stream ? "stream " : "plain ") + (c.openai ? "openai" : "anthropic"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.is_streamed(), c.streamed);
    EXPECT_EQ(header(r, "content-type"), c.content_type);
    EXPECT_EQ(header(r, "x-zentu-circuit-open"), "true");
    EXPECT_EQ(header(r, "x-zentu-kill-switch"), "tripped");
    EXPECT_EQ(header(r, "x-zentu-mode"), std::string(Mode(c.mode).name()));
    // The lookup above returns a single value, so a mode header added twice would show only in
    // this count.
    EXPECT_EQ(r.headers.get_all("x-zentu-mode").size(), 1u);
    EXPECT_EQ(read_body(r), c.body);
  }
}

TEST(GovernanceRefusal, TitleAndDetailAreJsonEscapedInEveryEvent) {
  const std::string title = "T\"I\\TLE";
  // Contains quotes, backslashes, a newline, a tab and a character outside ASCII. Left raw, the
  // newline would end the data line early and the parse below would fail.
  const std::string detail = "tool \"rm\" at C:\\tmp\nnext\tline \u2014 ok";
  for (bool openai : {true, false}) {
    std::string text = gov::refusal_sse_text(openai, title, detail);
    std::size_t pos = 0;
    int data_lines = 0;
    std::string assistant_text;
    while ((pos = text.find("data: ", pos)) != std::string::npos) {
      std::size_t end = text.find('\n', pos);
      // Six is the length of "data: ", so the slice runs from just after the prefix to the end of
      // the line.
      std::string data = text.substr(pos + 6, end - pos - 6);
      pos = end;
      // The closing marker of the OpenAI form is not JSON, so it is neither parsed nor counted.
      if (data == "[DONE]") continue;
      auto parsed = zentu::json::parse(data);
      ASSERT_TRUE(parsed.has_value()) << data;
      ++data_lines;
      const Json& v = *parsed;
      if (openai) assistant_text = v["choices"][0]["delta"]["content"].get<std::string>();
      else if (v["type"] == "content_block_delta") assistant_text = v["delta"]["text"].get<std::string>();
    }
    // The OpenAI form has one JSON event before its end marker; the Anthropic form has two, the
    // text delta and message_stop.
    EXPECT_EQ(data_lines, openai ? 1 : 2);
    // Parsing undoes the escaping, so the client ends up with the original characters.
    EXPECT_EQ(assistant_text, "\n\n[ZENTU " + title + "]: " + detail);
  }
}

// ---- kill switch -----------------------------------------------------------

TEST_F(Governance, KillSwitchRefusesInEveryModeWhenItHaltsTheModelPath) {
  struct Case {
    KillScope::Value scope;
    bool refused;
  };
  // Tools halts tool calls alone, so a model request still passes. Llm and All both cover the
  // model path.
  const Case scopes[] = {{KillScope::None, false},
                         {KillScope::Llm, true},
                         {KillScope::Tools, false},
                         {KillScope::All, true}};
  for (Mode mode : {Mode::Disabled, Mode::Audit, Mode::Enforce}) {
    for (const auto& c : scopes) {
      configure(mode, 0);
      events.clear();
      state.correlation.recorder->set_kill_scope(c.scope);
      // The metrics outlive configure(), so refusals of earlier rounds are still in the counter
      // and only the difference can be checked.
      const double before = loops_stopped();
      SCOPED_TRACE(std::string(Mode(mode).name()) + " " + std::string(KillScope(c.scope).name()));
      // Made before the clock moves, which is why the event must show exactly 250 ms.
      auto started = call();
      clock->advance(250ms);
      auto r = gate(request(false), started);
      if (!c.refused) {
        EXPECT_FALSE(r.has_value());
        EXPECT_TRUE(events.empty());
        continue;
      }
      ASSERT_TRUE(r.has_value());
      const std::string detail = "Kill switch engaged (scope: " + std::string(KillScope(c.scope).name()) +
                                 ") \u2014 upstream LLM forwards halted.";
      EXPECT_EQ(r->status, 429);
      EXPECT_EQ(header(*r, "x-zentu-mode"), std::string(Mode(mode).name()));
      EXPECT_EQ(header(*r, "x-zentu-kill-switch"), "tripped");
      auto body = zentu::json::parse(r->body);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ((*body)["title"], "KILL SWITCH");
      EXPECT_EQ((*body)["detail"], detail);
      ASSERT_EQ(events.size(), 1u);
      const Recorded& e = events[0];
      EXPECT_EQ(e.kind, FlightKind::KillSwitch);
      EXPECT_EQ(e.cache_status, "blocked");
      EXPECT_EQ(e.detail, detail);
      EXPECT_TRUE(e.enforced);
      EXPECT_EQ(e.provider, "openai");
      EXPECT_EQ(e.model, "gpt-test");
      EXPECT_EQ(e.route, "/v1/chat/completions");
      EXPECT_EQ(e.session, "t:s");
      EXPECT_EQ(e.elapsed, 250ms);
      EXPECT_EQ(loops_stopped(), before + 1);
    }
  }
}

TEST_F(Governance, KillSwitchStreamsTheRefusalInTheClientsForm) {
  configure(Mode::Audit, 0);
  state.correlation.recorder->set_kill_scope(KillScope::All);
  auto r = gate(request(true), call(false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(header(*r, "content-type"), "text/event-stream");
  EXPECT_EQ(header(*r, "x-zentu-mode"), "audit");
  std::string body = read_body(*r);
  EXPECT_EQ(body.rfind("event: content_block_delta\n", 0), 0u);
  EXPECT_NE(body.find("[ZENTU KILL SWITCH]: Kill switch engaged (scope: all)"), std::string::npos);
  // Provider and route follow the GateCall rather than the request, whose model name is the same
  // for both kinds of client.
  EXPECT_EQ(events.at(0).provider, "anthropic");
  EXPECT_EQ(events.at(0).route, "/v1/messages");
}

// ---- rate limit ------------------------------------------------------------

TEST(SessionRateLimiter, BucketRefillsAtTheRatePerMinute) {
  auto clock = std::make_shared<FakeClock>();
  gov::SessionRateLimiter limiter(60, clock);
  // At 60 a minute a full bucket holds 60 tokens. The clock stands still during the loop, so no
  // refill can hide a wrong count.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.try_acquire("s").first) << i;
  // The pair says whether the request is limited and gives the configured rate, here 60.
  EXPECT_EQ(limiter.try_acquire("s"), std::make_pair(true, 60u));
  // Limited requests take nothing: after many of them, one second still
  // brings exactly one more.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.try_acquire("s").first);
  // One second at 60 a minute brings one token: the next request takes it and the one after that
  // is limited.
  clock->advance(1s);
  EXPECT_FALSE(limiter.try_acquire("s").first);
  EXPECT_TRUE(limiter.try_acquire("s").first);
  // Another session has its own full bucket.
  EXPECT_FALSE(limiter.try_acquire("other").first);
  // The refill never goes above the rate.
  clock->advance(10min);
  // Ten minutes would bring 600 tokens at this rate, but the bucket stops at 60 and the 61st
  // request is limited.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.try_acquire("s").first) << i;
  EXPECT_TRUE(limiter.try_acquire("s").first);
}

TEST(SessionRateLimiter, RateZeroNeverLimits) {
  // Built without a clock, which makes no difference here: a zero rate lets each request through
  // and reports 0 as the rate.
  gov::SessionRateLimiter limiter(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.try_acquire("s"), std::make_pair(false, 0u));
}

TEST(SessionRateLimiter, BucketMapIsBoundedAndAnEvictedBucketComesBackFull) {
  auto clock = std::make_shared<FakeClock>();
  gov::SessionRateLimiter limiter(1, clock);
  EXPECT_FALSE(limiter.try_acquire("first").first);
  EXPECT_TRUE(limiter.try_acquire("first").first);
  // "first" already has a bucket, so kMaxBuckets further sessions go one past the bound and push
  // it out. The clock has not moved, so the pass that follows can't come from a refill; it shows
  // that a new, full bucket was made. A session that is evicted therefore loses the record of what
  // it has spent.
  for (std::size_t i = 0; i < gov::SessionRateLimiter::kMaxBuckets; ++i) limiter.try_acquire("s" + std::to_string(i));
  EXPECT_FALSE(limiter.try_acquire("first").first);
}

TEST(SessionRateLimiter, ConcurrentFirstRequestsShareOneBucket) {
  auto clock = std::make_shared<FakeClock>();
  gov::SessionRateLimiter limiter(50, clock);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!limiter.try_acquire("same").first) passed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads make 160 attempts on a bucket of 50 with the clock stopped. More than 50 passes
  // would mean that they had created separate buckets or spent the same token twice.
  EXPECT_EQ(passed.load(), 50);
}

TEST_F(Governance, RateLimitRefusesInBothFormsWhenEnforced) {
  configure(Mode::Enforce, 1);
  // Spends the only token. The clock does not move afterwards, so both requests that follow are
  // over the limit.
  ASSERT_FALSE(gate(request(false)).has_value());
  auto plain = gate(request(false));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 429);
  EXPECT_EQ(header(*plain, "content-type"), "application/problem+json");
  EXPECT_EQ(header(*plain, "x-zentu-kill-switch"), "tripped");
  EXPECT_EQ(header(*plain, "x-zentu-circuit-open"), "true");
  EXPECT_EQ(header(*plain, "x-zentu-mode"), "enforce");
  auto streamed = gate(request(true));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(header(*streamed, "content-type"), "text/event-stream");
  EXPECT_EQ(header(*streamed, "x-zentu-kill-switch"), "tripped");
  EXPECT_EQ(read_body(*streamed), gov::refusal_sse_text(true, "RATE LIMIT",
                                                        "Rate limit: session exceeded 1 requests/minute (token "
                                                        "bucket)."));
  // Three requests leave two events, because one that passes the checks records nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FlightKind::RateLimit);
  EXPECT_TRUE(events[0].enforced);
  EXPECT_EQ(events[0].cache_status, "blocked");
  EXPECT_EQ(loops_stopped(), 2);
}

TEST_F(Governance, RateLimitInAuditRecordsAndContinues) {
  configure(Mode::Audit, 1);
  EXPECT_FALSE(gate(request(false)).has_value());
  EXPECT_FALSE(gate(request(false)).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FlightKind::RateLimit);
  EXPECT_FALSE(events[0].enforced);
  EXPECT_EQ(events[0].detail, "Rate limit: session exceeded 1 requests/minute (token bucket).");
  // The counter goes up in Audit as well, although the request was not stopped.
  EXPECT_EQ(loops_stopped(), 1);
}

TEST_F(Governance, DisabledModeSkipsRateLimitAndToolStorm) {
  configure(Mode::Disabled, 1, 1);
  // Both limits would be hit in another mode: five requests at a rate of 1, each with four tool
  // rounds against a maximum of 1.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate(request(true, 4)).has_value());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(loops_stopped(), 0);
}

// ---- tool storm ------------------------------------------------------------

TEST_F(Governance, ToolStormAtTheMaximum) {
  const std::string detail = "Tool storm: 3 tool rounds in this conversation (max 3).";
  configure(Mode::Enforce, 0, 3);
  // The maximum itself is already too many: with a limit of 3, two rounds pass and three are
  // refused.
  EXPECT_FALSE(gate(request(false, 2)).has_value());
  auto plain = gate(request(false, 3));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 429);
  auto body = zentu::json::parse(plain->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["title"], "TOOL STORM");
  EXPECT_EQ((*body)["detail"], detail);
  EXPECT_EQ(header(*plain, "x-zentu-kill-switch"), "tripped");
  // The rounds are counted from the messages of the request, not added up over requests, so the
  // same conversation reports 3 again instead of 6.
  auto streamed = gate(request(true, 3), call(false));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(header(*streamed, "x-zentu-circuit-open"), "true");
  EXPECT_EQ(read_body(*streamed), gov::refusal_sse_text(false, "TOOL STORM", detail));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FlightKind::ToolStorm);
  EXPECT_EQ(events[0].detail, detail);
  EXPECT_TRUE(events[0].enforced);
}

TEST_F(Governance, AuditRecordsBothRateLimitAndToolStormOnOneRequest) {
  configure(Mode::Audit, 1, 1);
  // This request still gets a token but already meets the tool maximum, so it adds one event. The
  // next one hits both limits and adds two, which brings the counter to 3.
  EXPECT_FALSE(gate(request(false, 1)).has_value());
  events.clear();
  EXPECT_FALSE(gate(request(false, 1)).has_value());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FlightKind::RateLimit);
  EXPECT_EQ(events[1].kind, FlightKind::ToolStorm);
  EXPECT_FALSE(events[0].enforced);
  EXPECT_FALSE(events[1].enforced);
  EXPECT_EQ(loops_stopped(), 3);
}

TEST_F(Governance, EnforcedRateLimitEndsTheGateBeforeTheToolStorm) {
  configure(Mode::Enforce, 1, 1);
  // The rate check comes first and takes the only token, even though the request is then refused
  // for its tool rounds.
  ASSERT_TRUE(gate(request(false, 1)).has_value());  // tool storm
  events.clear();
  auto r = gate(request(false, 1));
  ASSERT_TRUE(r.has_value());
  // The request has enough tool rounds for a storm as well, but an enforced refusal returns at
  // once and the later check leaves no event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FlightKind::RateLimit);
}

TEST_F(Governance, RateLimitAndToolStormInEveryModeAndWireForm) {
  for (bool storm : {false, true}) {
    for (Mode mode : {Mode::Disabled, Mode::Audit, Mode::Enforce}) {
      for (bool openai : {true, false}) {
        for (bool stream : {true, false}) {
          SCOPED_TRACE(std::string(storm ? "storm " : "rate ") + std::string(Mode(mode).name()) +
                       (openai ? " openai" : " anthropic") + (stream ? " stream" : " plain"));
          // Rate 1 with a first request spent, or a tool-round maximum of 2.
          configure(mode, storm ? 0 : 1, storm ? 2 : 0);
          if (!storm) {
            ASSERT_FALSE(gate(request(stream), call(openai)).has_value());
          }
          // Drops events from earlier combinations and from the request that spent the token.
          events.clear();
          auto r = gate(request(stream, storm ? 2 : 0), call(openai));
          const char* title = storm ? "TOOL STORM" : "RATE LIMIT";
          const std::string detail = storm ? "Tool storm: 2 tool rounds in this conversation (max 2)."
                                           : "Rate limit: session exceeded 1 requests/minute (token bucket).";
          if (mode == Mode::Disabled) {
            EXPECT_FALSE(r.has_value());
            EXPECT_TRUE(events.empty());
            continue;
          }
          // Audit and Enforce both record one event with the same text. They differ in its
          // enforced flag and in whether a response is returned.
          ASSERT_EQ(events.size(), 1u);
          EXPECT_EQ(events[0].kind, storm ? FlightKind::ToolStorm : FlightKind::RateLimit);
          EXPECT_EQ(events[0].enforced, mode == Mode::Enforce);
          EXPECT_EQ(events[0].detail, detail);
          if (mode == Mode::Audit) {
            EXPECT_FALSE(r.has_value());
            continue;
          }
          ASSERT_TRUE(r.has_value());
          EXPECT_EQ(r->status, stream ? 200 : 429);
          EXPECT_EQ(header(*r, "content-type"), stream ? "text/event-stream" : "application/problem+json");
          EXPECT_EQ(header(*r, "x-zentu-circuit-open"), "true");
          EXPECT_EQ(header(*r, "x-zentu-kill-switch"), "tripped");
          EXPECT_EQ(header(*r, "x-zentu-mode"), "enforce");
          const std::string body = read_body(*r);
          if (stream) {
            EXPECT_EQ(body, gov::refusal_sse_text(openai, title, detail));
          } else {
            auto v = zentu::json::parse(body);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ((*v)["title"], title);
            EXPECT_EQ((*v)["status"], 429);
            EXPECT_EQ((*v)["detail"], detail);
          }
        }
      }
    }
  }
}

// ---- circuit breaker -------------------------------------------------------

TEST_F(Governance, BreakerTripsOnTheFourthIdenticalStateWithinTheWindow) {
  configure(Mode::Enforce, 0, 0, 4, 60);
  std::vector<std::pair<std::string, std::string>> warnings;
  zlog::set_sink([&](const zlog::Event& e) {
    if (e.level != zlog::Level::Warn) return;
    std::string fields;
    for (const auto& f : e.fields) fields += std::string(f.name) + "=" + f.value + " ";
    warnings.emplace_back(std::string(e.message), fields);
  });
  // With the request after the loop, the requests come at 0, 59, 118 and 177 seconds. The fourth
  // trips although the first is far older than 60 seconds, so each sighting renews the window; it
  // does not run from the first one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(breaker(request(false)).has_value()) << i;
    clock->advance(59s);
  }
  auto r = breaker(request(false));
  // The sink refers to locals of this test, so it is removed before the first assertion that could
  // leave the test early.
  zlog::set_sink(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(header(*r, "x-zentu-mode"), "enforce");
  EXPECT_EQ(header(*r, "x-zentu-kill-switch"), "tripped");
  EXPECT_EQ(header(*r, "x-zentu-circuit-open"), "true");
  const std::string detail = "Identical prompt-state seen 4 times within 60s. Halting to prevent credit drain.";
  auto body = zentu::json::parse(r->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["title"], "CIRCUIT BREAKER");
  EXPECT_EQ((*body)["detail"], detail);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FlightKind::CircuitOpen);
  EXPECT_EQ(events[0].cache_status, "blocked");
  EXPECT_TRUE(events[0].enforced);
  EXPECT_EQ(loops_stopped(), 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "circuit breaker tripped");
  EXPECT_NE(warnings[0].second.find("key=cache:t:s:m:abc"), std::string::npos);
  EXPECT_NE(warnings[0].second.find("count=4"), std::string::npos);

  // Every further identical request in the window is refused as well, and a
  // streaming client gets the refusal as a stream.
  auto again = breaker(request(true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  // The refused fourth request was counted too, which makes this one the fifth.
  EXPECT_NE(read_body(*again).find("seen 5 times"), std::string::npos);
  // Other prompt states are counted apart.
  EXPECT_FALSE(breaker(request(false), "cache:t:s:m:other").has_value());
  // A full window without the state starts again at 1.
  clock->advance(60s);
  // The pauses of 59 seconds kept the count alive; a pause of the full 60 lets it expire.
  EXPECT_FALSE(breaker(request(false)).has_value());
  EXPECT_EQ(state.circuit_counts->get("cache:t:s:m:abc"), 1u);
}

TEST_F(Governance, BreakerWindowZeroLivesOneSecondButNamesZero) {
  configure(Mode::Enforce, 0, 0, 2, 0);
  EXPECT_FALSE(breaker(request(false)).has_value());
  clock->advance(1s);
  EXPECT_FALSE(breaker(request(false)).has_value());  // expired: 1 again
  // The count started again at 1 with the previous request and is still held 999 ms later, so the
  // next request is the second and trips. The refusal quotes the configured 0, not the one second
  // for which counts are really kept.
  clock->advance(999ms);
  auto r = breaker(request(false));
  ASSERT_TRUE(r.has_value());
  auto body = zentu::json::parse(r->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["detail"], "Identical prompt-state seen 2 times within 0s. Halting to prevent credit drain.");
}

TEST_F(Governance, BreakerInAuditRecordsTripAndObserveAndContinues) {
  configure(Mode::Audit, 0, 0, 2, 60);
  EXPECT_FALSE(breaker(request(false)).has_value());
  EXPECT_FALSE(breaker(request(false)).has_value());
  // With a threshold of 2 the first request records nothing. The second records the trip and then
  // a note that the request goes on.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FlightKind::CircuitOpen);
  EXPECT_FALSE(events[0].enforced);
  EXPECT_EQ(events[0].cache_status, "blocked");
  EXPECT_EQ(events[1].kind, FlightKind::Observe);
  EXPECT_EQ(events[1].detail, "circuit breaker observe-only \u2014 request continues");
  EXPECT_EQ(events[1].cache_status, "miss");
  EXPECT_FALSE(events[1].enforced);
  // Only the trip is counted; the observe event leaves the counter alone.
  EXPECT_EQ(loops_stopped(), 1);
}

TEST_F(Governance, BreakerOffLeavesTheCountsAlone) {
  // A threshold of 1 would trip on the very first request, so only the mode can be what holds the
  // breaker back.
  configure(Mode::Disabled, 0, 0, 1, 60);
  EXPECT_FALSE(breaker(request(false)).has_value());
  // An empty store shows that the check ends before it counts, rather than counting and then
  // ignoring the result.
  EXPECT_EQ(state.circuit_counts->size(), 0u);
  // The other way to turn the breaker off: the mode enforces, but the threshold is 0.
  configure(Mode::Enforce, 0, 0, 0, 60);
  EXPECT_FALSE(breaker(request(false)).has_value());
  EXPECT_EQ(state.circuit_counts->size(), 0u);
  EXPECT_TRUE(events.empty());
}

TEST_F(Governance, ConcurrentIdenticalRequestsAreAllCounted) {
  // The threshold lies far above the 800 requests made here, so no trip gets in the way and only
  // the counting is tested.
  configure(Mode::Audit, 0, 0, 1000000, 60);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) gov::trip_circuit_breaker(state, "k", request(false), call());
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with 100 requests each. If reading and raising a count were separate steps, some
  // updates would be lost and the total would fall short of 800.
  EXPECT_EQ(state.circuit_counts->get("k"), 800u);
}

}  // namespace
