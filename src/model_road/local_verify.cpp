// The local verification model: after an exact miss of a streamed request
// for it, a canned answer is stored under the store key and replayed, so an
// identical second request is an exact hit. The check that the cache works
// end to end without any upstream.

#include <chrono>

#include "budget/budget.hpp"
#include "http/runtime.hpp"
#include "model_road/stages.hpp"
#include "problem/problem.hpp"
#include "proxy/replay.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

http::Task<Verdict> serve_local_verify(ModelCall& call) {
  if (call.store_key.empty() || call.forward.model != kLocalVerifyModel) co_return proceed();
  const RoadState& st = *call.state;
  const std::string& model = call.forward.model;
  cache::entry::Entry entry;
  entry.key = call.store_key;
  entry.raw_sse = std::string(kLocalVerifyStream);
  entry.model = model;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  entry.created_at = std::max<std::int64_t>(now.count(), 0);
  // A write that waits for the disk or for Redis: off the worker.
  struct Written {
    util::Result<void, cache::store::StoreError> put;
    util::Result<std::uint64_t, cache::store::StoreError> count;
  };
  const cache::store::Store& store = st.store;
  auto job = [&store, &entry] {
    auto put = store.put(entry);
    util::Result<std::uint64_t, cache::store::StoreError> count = util::unexpected(cache::store::StoreError());
    if (put) count = store.count();
    return Written{std::move(put), std::move(count)};
  };
  Written written = co_await st.blocking_pool->run(std::move(job));
  if (!written.put) {
    ZLOG_ERROR(kTarget, "local verify cache put failed", {"error", written.put.error().to_string()});
    co_return answer(problem::problem_response(500, "Cache Store Failed",
                                               "zentu-local-verify could not write cache entry: " +
                                                   written.put.error().to_string()));
  }
  st.metrics.cache_misses_total->with_label_values({"openai"}).inc();
  st.metrics.cache_stores_total->with_label_values({"openai"}).inc();
  if (written.count) st.metrics.cache_entries->set(static_cast<double>(*written.count));
  auto replay = proxy::replay::create_cached_replay_stream(std::string(kLocalVerifyStream), call.map, util::Duration{},
                                                           WireForm::OpenAI, st.metrics);
  auto metered = proxy::streaming::metered_stream(std::move(replay), st.metrics, "openai", model,
                                                  "/v1/chat/completions", true, "miss", call.start);
  auto resp = proxy::streaming::sse_response(std::move(metered));
  // The session's count as it stands (nothing is added) and no redaction
  // count.
  proxy::streaming::attach_guardrail_headers(resp.headers, call.finding, st.budget->current(call.scope_key), *st.budget,
                                             call.scope_key, st.enforcement_mode);
  co_return answer(std::move(resp));
}

}  // namespace zentu::model_road
