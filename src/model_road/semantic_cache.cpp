// The semantic cache, after an exact miss: the prompt as the client wrote
// it is embedded on the blocking pool and looked up among the similar
// prompts of the same scope, model, provider and settings; a close enough
// one that is still stored answers this request. Otherwise the prompt joins
// the index under this request's store key.

#include "cache/vector.hpp"
#include "http/runtime.hpp"
#include "model_road/stages.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

namespace {
constexpr float kSimilarity = 0.94f;
}  // namespace

http::Task<std::optional<cache::vector::Embedding>> embed_off_thread(const RoadState& state, std::string text) {
  if (!state.semantic_encoder || !state.semantic_encoder->loaded()) co_return std::nullopt;
  std::optional<cache::vector::Embedding> out;
  try {
    auto encoder = state.semantic_encoder;
    auto job = [encoder, text = std::move(text)] { return encoder->embed(text); };
    auto vector = co_await state.blocking_pool->run(std::move(job));
    out = std::move(vector);
  } catch (const std::exception& e) {
    ZLOG_WARN(kTarget, "semantic embedding task panicked; treating as no vector-cache hit", {"error", e.what()});
    out.reset();
  }
  co_return out;
}

http::Task<Verdict> look_up_semantic(ModelCall& call) {
  if (call.store_key.empty()) co_return proceed();
  const RoadState& st = *call.state;
  auto vector = co_await embed_off_thread(st, call.prompt_text);
  if (!vector || !st.vector_index) co_return proceed();
  const std::string ns = semantic_namespace(call.scope_key, call.forward.model, call.route.provider, call.settings);
  if (auto match = st.vector_index->find_closest(ns, *vector, kSimilarity)) {
    auto found = co_await read_cache(st, *match);
    if (found && *found) {
      ZLOG_INFO(kTarget, "Semantic cache HIT via vector index for similar intent!", {"key", *match});
      st.metrics.record_cache_hit(call.route.provider, (*found)->raw_sse.size());
      auto resp = replay_response(call, std::move((*found)->raw_sse), "semantic", "SEMANTIC");
      call.add_answer_headers(resp, st.budget->current(call.scope_key));
      co_return answer(std::move(resp));
    }
  }
  st.vector_index->insert(ns, call.store_key, call.prompt_text, std::move(*vector));
  co_return proceed();
}

}  // namespace zentu::model_road
