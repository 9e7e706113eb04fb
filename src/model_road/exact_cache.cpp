// The exact response cache: a streamed request whose prompt state was
// answered before is answered again from the stored events, replayed with
// this request's redaction map. A store error counts as a miss.

#include "http/runtime.hpp"
#include "model_road/stages.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

http::Task<util::Result<std::optional<cache::entry::Entry>, cache::store::StoreError>> read_cache(
    const RoadState& state, std::string key) {
  if (!state.store.redis()) co_return state.store.get(key);
  const cache::store::Store& store = state.store;
  auto job = [&store, &key] { return store.get(key); };
  auto got = co_await state.blocking_pool->run(std::move(job));
  co_return got;
}

http::Task<Verdict> look_up_exact(ModelCall& call) {
  if (call.store_key.empty()) co_return proceed();
  const RoadState& st = *call.state;
  auto got = co_await read_cache(st, call.store_key);
  if (!got || !*got) {
    ZLOG_INFO(kTarget, "cache miss", {"key", call.store_key}, {"format", call.route.provider});
    co_return proceed();
  }
  cache::entry::Entry& entry = **got;
  ZLOG_INFO(kTarget, "cache hit", {"key", call.store_key}, {"format", call.route.provider});
  st.metrics.record_cache_hit(call.route.provider, entry.raw_sse.size());
  call.flight(flight_recorder::FlightKind::CacheHit, call.forward.model, "hit", &call.forward, 0, call.redactions,
              "exact prompt-state cache hit", false);
  auto resp = replay_response(call, std::move(entry.raw_sse), "hit", "HIT");
  call.add_answer_headers(resp, st.budget->current(call.scope_key));
  co_return answer(std::move(resp));
}

}  // namespace zentu::model_road
