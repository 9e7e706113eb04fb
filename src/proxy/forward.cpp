/*
 * Sends one model request to the provider and brings the answer back, either whole or as an event
 * stream. The plain path of forward_upstream awaits upstream_exchange and maps its error to a
 * status. The streaming path returns its response at once and runs the exchange when the stream is
 * first pulled, so failures there become events. upstream_exchange chooses the URL, prepares the
 * headers and tries the fallback at most once. In the plain path restore_answer_body then puts
 * secrets back where the answer holds placeholders.
 */
#include "proxy/forward.hpp"

#include <optional>

#include <re2/re2.h>

#include "guardrail/restore.hpp"
#include "json/json.hpp"
#include "problem/problem.hpp"
#include "proxy/bridge_auth.hpp"

namespace zentu::proxy::forward {

namespace {

// The same text as in bridge_auth::into_response; a change belongs in both places.
constexpr std::string_view kMisconfiguredDetail =
    "ZENTU_BRIDGE_TOKEN is set but ZENTU_UPSTREAM_API_KEY is missing. Set the provider key on the proxy "
    "(extension setting pellacore.upstreamApiKey); put the bridge token in Cursor\u2019s API key field.";

enum class ErrorClass { None, Upstream, Timeout, Misconfigured };

std::string_view class_label(ErrorClass c) {
  switch (c) {
    case ErrorClass::Timeout: return "timeout";
    case ErrorClass::Misconfigured: return "misconfigured";
    default: return "upstream";
  }
}

// What one upstream exchange (with its failover) ended in: a response
// taken, or an error class.
struct Exchange {
  // Set exactly when error is None, so callers check error first and then dereference this without
  // another test.
  std::optional<http::ClientResponse> response;
  ErrorClass error = ErrorClass::None;
};

// Answers that lead to the fallback. Other failures such as 400 or 500 are taken as the provider's
// answer and passed on.
bool retryable_status(std::uint16_t s) { return s == 429 || s == 502 || s == 503 || s == 504; }

http::Task<std::string> read_body_or_empty(http::BodyStream* body) {
  if (!body) co_return std::string();
  auto read = co_await http::read_to_end(*body);
  // To the callers a failed read looks the same as an empty body.
  if (!read) co_return std::string();
  co_return std::move(read).value();
}

// The exchange reads `call` (headers, model, path, form) and takes its body.
http::Task<Exchange> upstream_exchange(std::shared_ptr<const Forwarder> forwarder, UpstreamCall& call) {
  // up and metrics refer into the forwarder, which this coroutine keeps alive by its own shared
  // pointer across suspensions. call is only a reference, so the caller must keep it until the
  // task has finished.
  const Upstream& up = forwarder->upstream;
  const std::string_view provider = pipeline::provider_label(call.form);
  const std::string base = get_upstream_url(up, call.model);
  // Taken before the first try, so after a failover the recorded time covers both tries.
  const Instant upstream_start = std::chrono::steady_clock::now();
  const metrics::MetricsRegistry& metrics = forwarder->metrics;
  Exchange out;

  // When this fails nothing has been sent, and the fallback is not tried either.
  auto prepared = bridge_auth::prepare_upstream_headers(up.bridge_token, up.upstream_api_key, call.headers,
                                                        call.form == WireForm::Anthropic);
  if (!prepared) {
    out.error = prepared.error() == bridge_auth::BridgeAuthError::Misconfigured ? ErrorClass::Misconfigured
                                                                                : ErrorClass::Upstream;
    metrics.record_error(provider, class_label(out.error));
    co_return out;
  }

  http::ClientRequest request;
  request.method = "POST";
  request.url = base + call.path;
  request.body = std::move(call.body);
  request.header_timeout = up.upstream_header_timeout;
  request = with_forwarded_headers(std::move(request), *prepared);

  // The request is kept for the fallback only when there is one.
  http::ClientRequest first = up.fallback_url ? http::ClientRequest(request) : std::move(request);
  auto sent = co_await up.http_client.send(std::move(first));
  bool failed = false;
  bool timed_out = false;
  if (!sent) {
    failed = true;
    timed_out = sent.error().is_timeout();
  } else if (retryable_status(sent->status)) {
    failed = true;
    // The refused answer is read to its end, which also frees the connection.
    std::string discarded = co_await read_body_or_empty(sent->body.get());
    (void)discarded;
  }

  // The fallback gets the same path, headers and body, and its answer is taken whatever the
  // status: 503 first and then 500 gives a response with status 500, with no third try.
  if (failed && up.fallback_url) {
    request.url = *up.fallback_url + call.path;
    auto again = co_await up.http_client.send(std::move(request));
    if (!again) {
      out.error = again.error().is_timeout() ? ErrorClass::Timeout : ErrorClass::Upstream;
    } else {
      out.response = std::move(again).value();
    }
  } else if (failed) {
    // Without a fallback the refused answer is not passed on: a 429 ends as Upstream, which the
    // plain path answers with 502. Only a send that timed out counts as Timeout; a 504 answer does
    // not.
    out.error = timed_out ? ErrorClass::Timeout : ErrorClass::Upstream;
  } else {
    out.response = std::move(sent).value();
  }

  if (out.response) {
    metrics.record_upstream(provider, out.response->status, streaming::elapsed_since(upstream_start));
  } else {
    metrics.record_error(provider, class_label(out.error));
  }
  co_return out;
}

// Puts the secrets back into every string of a JSON value; the number of
// placeholders restored.
std::uint64_t restore_strings(json::Value& v, const guardrail::redaction_map::RedactionMap& map) {
  std::uint64_t count = 0;
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    // A cheap test that spares strings without a bracket the search through the map.
    if (s.find('[') == std::string::npos) return 0;
    auto restored = guardrail::redaction_map::restore_text_counted(map, s);
    if (restored.count > 0) s = std::move(restored.text);
    return restored.count;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& child : v) count += restore_strings(child, map);
  }
  return count;
}

// The lazy form of the exchange: the first next() sends the request, later calls relay the
// pipeline, and Ended yields nothing more. It owns call_ because upstream_exchange works on a
// reference to it.
class UpstreamSseStream final : public http::BodyStream {
 public:
  UpstreamSseStream(std::shared_ptr<const Forwarder> forwarder, UpstreamCall call)
      : forwarder_(std::move(forwarder)), call_(std::move(call)) {}

  http::Task<std::optional<http::StreamChunk>> next() override {
    switch (phase_) {
      case Phase::Exchange: co_return co_await exchange();
      case Phase::Relay: co_return co_await relay();
      case Phase::Ended: break;
    }
    co_return std::nullopt;
  }

 private:
  enum class Phase { Exchange, Relay, Ended };

  http::Task<std::optional<http::StreamChunk>> exchange() {
    // Set first so that each early return below, an error event or the provider's error body, is
    // the last chunk; only a 2xx answer moves on to Relay.
    phase_ = Phase::Ended;
    Exchange outcome = co_await upstream_exchange(forwarder_, call_);
    switch (outcome.error) {
      case ErrorClass::Upstream: co_return http::StreamChunk(std::string(kUpstreamFailureEvent));
      case ErrorClass::Timeout: co_return http::StreamChunk(std::string(kTimeoutEvent));
      case ErrorClass::Misconfigured: co_return http::StreamChunk(std::string(kMisconfiguredEvent));
      case ErrorClass::None: break;
    }
    http::ClientResponse& res = *outcome.response;
    if (res.status < 200 || res.status > 299) {
      // The provider's error body goes on exactly as it came, after the
      // bootstrap comment (the status line has gone out already).
      std::string text = co_await read_body_or_empty(res.body.get());
      forwarder_->metrics.record_error(pipeline::provider_label(call_.form), "upstream");
      co_return http::StreamChunk(std::move(text));
    }
    // The cache write at the end of the stream goes to the store's
    // background writer (or, when its queue is full, to the blocking pool);
    // nothing of this stream outlives it.
    pipeline_ = pipeline::create_processing_pipeline(std::move(res.body), forwarder_->store, std::move(call_.cache_key),
                                                     call_.model, forwarder_->metrics, call_.form, call_.map,
                                                     forwarder_->blocking_pool);
    phase_ = Phase::Relay;
    // Relays at once, since an empty result here would mean the end of the stream.
    co_return co_await relay();
  }

  http::Task<std::optional<http::StreamChunk>> relay() {
    auto item = co_await pipeline_->next();
    if (!item) {
      phase_ = Phase::Ended;
      pipeline_.reset();
      co_return std::nullopt;
    }
    // A chunk that carries an error is handed on once and then ends the stream.
    if (!item->has_value()) phase_ = Phase::Ended;
    co_return item;
  }

  std::shared_ptr<const Forwarder> forwarder_;
  UpstreamCall call_;
  Phase phase_ = Phase::Exchange;
  std::unique_ptr<http::BodyStream> pipeline_;
};

}  // namespace

http::ClientRequest with_forwarded_headers(http::ClientRequest request, const http::Headers& headers) {
  request.headers.set("content-type", "application/json");
  // Without a bridge token the prepared headers are all of the client's, so this list of four is
  // what keeps the rest, such as cookies, from going upstream. A value that is not usable is left
  // out.
  for (std::string_view name : {"authorization", "anthropic-version", "anthropic-beta", "x-api-key"}) {
    auto value = headers.get(name);
    if (value && bridge_auth::is_usable_header_value(*value)) request.headers.set(name, std::string(*value));
  }
  return request;
}

std::string restore_answer_body(std::string body, const RedactionMapHandle& map,
                                const metrics::MetricsRegistry& metrics) {
  // Parsing and writing again can change the spacing of the body, so it is returned byte for byte
  // when there is no map, no placeholder, no valid JSON or nothing restored. Restoring inside
  // parsed strings lets the writer escape a quote in a secret.
  if (!map || map->empty() || body.find(guardrail::redaction_map::kPlaceholderPrefix) == std::string::npos) return body;
  auto parsed = json::parse(body);
  if (!parsed) return body;
  json::Value v = std::move(parsed).value();
  std::uint64_t count = restore_strings(v, *map);
  if (count == 0) return body;
  metrics.redaction_restores_total->inc_by(static_cast<double>(count));
  return json::to_compact(v);
}

http::Task<http::Response> forward_upstream(std::shared_ptr<const Forwarder> forwarder, UpstreamCall call) {
  if (call.stream) {
    const std::string_view provider = pipeline::provider_label(call.form);
    // Copied before call and forwarder are moved into the stream, because the metering around it
    // needs these values too.
    std::string model = call.model;
    std::string path = call.path;
    const Instant start = call.start;
    metrics::MetricsRegistry metrics = forwarder->metrics;
    auto live = upstream_sse_stream(std::move(forwarder), std::move(call));
    auto metered = streaming::metered_stream(std::move(live), std::move(metrics), std::string(provider),
                                             std::move(model), std::move(path), true, "miss", start);
    co_return streaming::sse_response(std::move(metered));
  }

  Exchange outcome = co_await upstream_exchange(forwarder, call);
  switch (outcome.error) {
    case ErrorClass::Timeout:
      co_return problem::problem_response(504, "Gateway Timeout", "Upstream provider did not respond in time");
    case ErrorClass::Misconfigured: co_return bridge_auth::problem_json(503, "Misconfigured", kMisconfiguredDetail);
    case ErrorClass::Upstream: co_return problem::problem_response(502, "Upstream Error", "Upstream network failure");
    case ErrorClass::None: break;
  }
  http::ClientResponse& res = *outcome.response;
  std::string text = co_await read_body_or_empty(res.body.get());
  const metrics::MetricsRegistry& metrics = forwarder->metrics;
  const std::string_view provider = pipeline::provider_label(call.form);
  if (res.status >= 200 && res.status <= 299) {
    metrics.record_request(provider, call.model, call.path, false, "miss", streaming::elapsed_since(call.start));
  } else {
    metrics.record_error(provider, "upstream");
  }
  // The provider's status is kept: a 404 reaches the client as 404 with its body, after being
  // counted as an error above.
  http::Response out(res.status);
  out.body = restore_answer_body(std::move(text), call.map, metrics);
  // Clients decide how to read the answer by its content type (the SDKs
  // return raw text without "application/json"), so the upstream's own type
  // goes with its body.
  if (auto type = res.headers.get("content-type")) streaming::try_set_header(out.headers, "content-type", *type);
  co_return out;
}

std::unique_ptr<http::BodyStream> upstream_sse_stream(std::shared_ptr<const Forwarder> forwarder, UpstreamCall call) {
  // The wrapper is outermost, so its comment goes out before the exchange with the provider has
  // ended.
  return pipeline::with_bootstrap_comment(std::make_unique<UpstreamSseStream>(std::move(forwarder), std::move(call)));
}

}  // namespace zentu::proxy::forward

namespace zentu::proxy {

std::string get_upstream_url(const Upstream& up, std::string_view model) {
  // PartialMatch finds the pattern anywhere in the model name, so a pattern llama would also take
  // my-llama-3. A local model without a local URL falls through to the cheap model test and then
  // to the default URL.
  const bool local = model == up.moe_default_model ||
                     (up.local_model_pattern && re2::RE2::PartialMatch(model, *up.local_model_pattern));
  if (local && up.local_upstream_url) return *up.local_upstream_url;
  if (up.cheap_model && up.cheap_model_url && model == *up.cheap_model) return *up.cheap_model_url;
  return up.upstream_url;
}

}  // namespace zentu::proxy
