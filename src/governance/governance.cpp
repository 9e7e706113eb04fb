/*
 * Decides whether a model request may go on, giving back a refusal response, or nothing to let it
 * pass. The early gate tests the kill switch, the session's request rate and the number of tool
 * rounds, in that order; the circuit breaker separately counts repeats of a cache key. Each trip
 * is recorded and counted, but outside enforce mode only the kill switch refuses. Token buckets
 * and repeat counts live in shared caches that concurrent requests update.
 */
#include "governance/governance.hpp"

#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "flight_recorder/event.hpp"
#include "flight_recorder/recorder.hpp"
#include "governance/llm_flight.hpp"
#include "json/json.hpp"
#include "problem/problem.hpp"
#include "proxy/streaming.hpp"
#include "telemetry/log.hpp"

namespace zentu::governance {

namespace {

using flight_recorder::FlightKind;
using zentu_types::mode::EnforcementMode;

constexpr std::string_view kTarget = "zentu_proxy::router::governance";

// Seconds as a clock duration, held below the clock's range.
util::Clock::duration seconds_duration(std::uint64_t secs) {
  // Applied before the conversion, since a very large setting could overflow once multiplied into
  // the clock's finer ticks.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;  // a century
  return std::chrono::duration_cast<util::Clock::duration>(std::chrono::seconds(std::min(secs, kMax)));
}

// A trip in observe mode is passed in as "blocked" too, so it is the enforced flag that tells a
// real refusal from one that let the request go on.
void record_trip(const GovernanceState& state, FlightKind kind, const models::unified::UnifiedRequest& req,
                 const GateCall& call, std::string_view cache_status, std::string_view detail, bool enforced) {
  LlmFlight f;
  f.kind = kind;
  f.provider = call.provider;
  f.model = req.model;
  f.route = call.route;
  f.cache_status = cache_status;
  f.request = &req;
  f.session = call.session_key;
  f.latency = util::Duration::from_chrono(state.clock->now() - call.started);
  f.detail = detail;
  f.enforced = enforced;
  record_llm_flight(state.correlation, f);
}

void count_loop_stopped(const GovernanceState& state) {
  const auto& metrics = state.correlation.metrics;
  if (metrics.agent_loops_stopped_total) metrics.agent_loops_stopped_total->inc();
}

}  // namespace

// ---- rate limiter ----------------------------------------------------------

SessionRateLimiter::SessionRateLimiter(std::uint32_t rate, std::shared_ptr<const util::Clock> clock)
    : rate_(rate),
      clock_(clock),
      buckets_(util::CacheLimits{kMaxBuckets, std::nullopt, std::chrono::duration_cast<util::Clock::duration>(kIdle)},
               std::move(clock)) {}

// Token bucket: a session starts with rate tokens, regains rate per minute and pays one per
// accepted request. At rate 60, 60 requests at once pass, the 61st is refused, and a second later
// one token is back. A refusal costs nothing, and rate 0 turns the limit off before a bucket is
// made.
std::pair<bool, std::uint32_t> SessionRateLimiter::try_acquire(std::string_view session_key) {
  if (rate_ == 0) return {false, 0};
  const double rate = static_cast<double>(rate_);
  // Lookup and creation are one step, so concurrent first requests of a
  // session share one (full) bucket.
  std::shared_ptr<Bucket> bucket = buckets_.get_or_insert_with(std::string(session_key), [&] {
    auto b = std::make_shared<Bucket>();
    b->tokens = rate;
    b->last = clock_->now();
    return b;
  });
  // Locks one bucket, so sessions do not hold each other up here. The time is read under the lock,
  // which keeps refills of the same bucket from counting an interval twice.
  std::lock_guard lock(bucket->mu);
  auto now = clock_->now();
  double elapsed = std::chrono::duration<double>(now - bucket->last).count();
  if (elapsed < 0) elapsed = 0;
  // Capped at rate, so an idle hour saves up no more than one minute's worth of requests.
  bucket->tokens = std::min(bucket->tokens + elapsed * rate / 60.0, rate);
  bucket->last = now;
  if (bucket->tokens >= 1.0) {
    bucket->tokens -= 1.0;
    return {false, rate_};
  }
  return {true, rate_};
}

// ---- state -----------------------------------------------------------------

std::shared_ptr<CircuitCounts> make_circuit_counts(std::uint64_t window_secs,
                                                   std::shared_ptr<const util::Clock> clock) {
  // A window of 0 is raised to one second.
  auto ttl = std::max(seconds_duration(window_secs), util::Clock::duration(std::chrono::seconds(1)));
  return std::make_shared<CircuitCounts>(util::CacheLimits{kMaxCircuitKeys, ttl, std::nullopt}, std::move(clock));
}

GovernanceSettings GovernanceSettings::from_config(const config::Config& c) {
  GovernanceSettings s;
  s.mode = c.enforcement_mode;
  s.max_tool_rounds = c.max_tool_rounds;
  s.circuit_breaker_threshold = c.circuit_breaker_threshold;
  s.circuit_breaker_window_secs = c.circuit_breaker_window_secs;
  return s;
}

GovernanceState GovernanceState::create(const config::Config& c, CorrelationState correlation,
                                        std::shared_ptr<const util::Clock> clock) {
  GovernanceState s;
  s.settings = GovernanceSettings::from_config(c);
  s.correlation = std::move(correlation);
  s.rate_limiter = std::make_shared<SessionRateLimiter>(c.max_requests_per_minute, clock);
  s.circuit_counts = make_circuit_counts(c.circuit_breaker_window_secs, clock);
  // Moved last, once the limiter and the counts have taken their copies of the same clock.
  s.clock = std::move(clock);
  return s;
}

// ---- refusal ---------------------------------------------------------------

std::string refusal_sse_text(bool openai_form, std::string_view title, std::string_view detail) {
  // Reaches the client as ordinary model text in its own stream format. In the raw literals \n is
  // a JSON escape inside the string, while in the plain literals it is a real line break, and the
  // blank line ends a server-sent event. Both forms close with an end marker, [DONE] or
  // message_stop, so the client does not wait for more.
  std::string out;
  out.reserve(256 + title.size() + detail.size());
  if (openai_form) {
    out += R"(data: {"choices": [{"delta": {"content": "\n\n[ZENTU )";
    json::write_escaped(title, out);
    out += "]: ";
    json::write_escaped(detail, out);
    out += R"("},"finish_reason": "stop"}]})";
    out += "\n\ndata: [DONE]\n\n";
  } else {
    out += "event: content_block_delta\n";
    out += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\n\n[ZENTU )";
    json::write_escaped(title, out);
    out += "]: ";
    json::write_escaped(detail, out);
    out += R"("}})";
    out += "\n\nevent: message_stop\n";
    out += R"(data: {"type":"message_stop"})";
    out += "\n\n";
  }
  return out;
}

http::Response governance_refusal(bool stream, bool openai_form, std::string_view title, std::string_view detail,
                                  EnforcementMode mode) {
  http::Response r;
  // A streaming caller gets status 200 with the reason as stream text, others a 429 problem
  // response. The headers below go on both forms whichever gate refused, so the title is what
  // names the cause.
  if (stream) {
    r = http::Response::streamed(200,
                                 proxy::streaming::single_chunk_stream(refusal_sse_text(openai_form, title, detail)));
    r.headers.set("content-type", "text/event-stream");
  } else {
    r = problem::problem_response(429, title, detail);
  }
  r.headers.set("x-zentu-circuit-open", "true");
  r.headers.set("x-zentu-kill-switch", "tripped");
  r.headers.set("x-zentu-mode", std::string(mode.name()));
  return r;
}

// ---- early gate ------------------------------------------------------------

std::optional<http::Response> check_early_governance(const GovernanceState& state,
                                                     const models::unified::UnifiedRequest& req, const GateCall& call) {
  const EnforcementMode mode = state.settings.mode;

  // 1. Kill switch: in every mode, before the mode is looked at.
  flight_recorder::KillScope scope = state.correlation.recorder
                                         ? state.correlation.recorder->kill_scope()
                                         : flight_recorder::KillScope(flight_recorder::KillScope::None);
  // Returns before the rate limiter runs, so a halted request uses up no token. The refusal
  // carries the configured mode because this gate also refuses in observe and disabled mode.
  if (scope.halts_llm()) {
    std::string detail = "Kill switch engaged (scope: ";
    detail += scope.name();
    detail += ") \u2014 upstream LLM forwards halted.";
    record_trip(state, FlightKind::KillSwitch, req, call, "blocked", detail, true);
    count_loop_stopped(state);
    return governance_refusal(req.stream, call.openai_form, kTitleKillSwitch, detail, mode);
  }

  // 2. Everything else is off in disabled mode.
  if (mode == EnforcementMode::Disabled) return std::nullopt;
  const bool enforced = mode == EnforcementMode::Enforce;

  // 3. Rate limit.
  if (state.rate_limiter) {
    // Takes a token even if the tool-storm test below then refuses the request. In observe mode a
    // limited request falls through to that test, so one request can leave two trip events.
    auto [limited, rate] = state.rate_limiter->try_acquire(call.session_key);
    if (limited) {
      std::string detail = "Rate limit: session exceeded " + std::to_string(rate) + " requests/minute (token bucket).";
      record_trip(state, FlightKind::RateLimit, req, call, "blocked", detail, enforced);
      count_loop_stopped(state);
      if (enforced) {
        return governance_refusal(req.stream, call.openai_form, kTitleRateLimit, detail, EnforcementMode::Enforce);
      }
    }
  }

  // 4. Tool storm.
  const std::uint32_t max_rounds = state.settings.max_tool_rounds;
  if (max_rounds == 0) return std::nullopt;
  const std::uint32_t rounds = flight_recorder::count_tool_rounds(req.messages);
  // Reaching the maximum already trips: with a limit of 25, a conversation holding 24 rounds
  // passes and one holding 25 does not.
  if (rounds >= max_rounds) {
    std::string detail = "Tool storm: " + std::to_string(rounds) + " tool rounds in this conversation (max " +
                         std::to_string(max_rounds) + ").";
    record_trip(state, FlightKind::ToolStorm, req, call, "blocked", detail, enforced);
    count_loop_stopped(state);
    if (enforced) {
      return governance_refusal(req.stream, call.openai_form, kTitleToolStorm, detail, EnforcementMode::Enforce);
    }
  }
  return std::nullopt;
}

// ---- circuit breaker -------------------------------------------------------

std::optional<http::Response> trip_circuit_breaker(const GovernanceState& state, std::string_view cache_key,
                                                   const models::unified::UnifiedRequest& req, const GateCall& call) {
  const GovernanceSettings& s = state.settings;
  // Tested before the count is touched, so no keys are stored while the breaker is off.
  if (s.circuit_breaker_threshold == 0 || s.mode == EnforcementMode::Disabled || !state.circuit_counts) {
    return std::nullopt;
  }
  // Read and increment as one step per key, so simultaneous identical
  // requests are all counted; the write restarts the entry's time to live.
  auto stored = state.circuit_counts->update(std::string(cache_key), [](std::optional<std::uint32_t> cur) {
    // A first sighting counts as 1. The count stays at its largest value, as wrapping to 0 would
    // let the repeats through again.
    std::uint32_t n = cur.value_or(0);
    return std::optional<std::uint32_t>(n == UINT32_MAX ? n : n + 1);
  });
  const std::uint32_t count = stored.value_or(1);
  // With a threshold of 3 the first two identical requests pass and the third trips, as do later
  // ones for as long as the entry lives.
  if (count < s.circuit_breaker_threshold) return std::nullopt;

  const bool enforced = s.mode == EnforcementMode::Enforce;
  std::string detail = "Identical prompt-state seen " + std::to_string(count) + " times within " +
                       std::to_string(s.circuit_breaker_window_secs) + "s. Halting to prevent credit drain.";
  ZLOG_WARN(kTarget, "circuit breaker tripped", {"key", cache_key}, {"count", count});
  record_trip(state, FlightKind::CircuitOpen, req, call, "blocked", detail, enforced);
  count_loop_stopped(state);
  if (enforced) {
    return governance_refusal(req.stream, call.openai_form, kTitleCircuitBreaker, detail, EnforcementMode::Enforce);
  }
  // Reached in observe mode: a second event, not enforced, notes that the request went on after
  // the trip recorded above.
  record_trip(state, FlightKind::Observe, req, call, "miss", "circuit breaker observe-only \u2014 request continues",
              false);
  return std::nullopt;
}

}  // namespace zentu::governance
