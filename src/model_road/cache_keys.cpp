// The cache key of the prompt state (of the key view, under the configured
// strategy, with the settings that shape the answer) and the store key:
// the cache key when the answer is looked up in and written to the response
// cache, which only streamed answers are. No key at all when nothing on the
// road needs one (no cache, circuit breaker or session budget).

#include "budget/budget.hpp"
#include "cache/key_material.hpp"
#include "cache/semantic.hpp"
#include "model_road/stages.hpp"
#include "util/crypto.hpp"

namespace zentu::model_road {

std::string semantic_namespace(std::string_view scope_key, std::string_view model, std::string_view provider,
                               std::string_view settings) {
  std::string ns;
  ns.reserve(scope_key.size() + model.size() + provider.size() + 20);
  ns.append(scope_key).append(":").append(model).append(":").append(provider);
  if (!settings.empty()) ns.append(":").append(util::crypto::sha256_hex(settings).substr(0, 16));
  return ns;
}

Verdict compute_cache_keys(ModelCall& call) {
  const RoadState& st = *call.state;
  if (!st.enable_cache && st.circuit_breaker_threshold == 0 && st.budget->limit == 0) return proceed();
  const UnifiedRequest& view = call.key_view;
  call.settings = cache::key_material::settings_material(view);
  std::string material =
      cache::key_material::extract_cache_key_material(view, st.cache_key_strategy, st.cache_window_size, call.settings);
  call.cache_key = cache::semantic::generate_cache_key(call.scope_key, view.model, call.route.provider, material);
  if (st.enable_cache && call.forward.stream) call.store_key = call.cache_key;
  return proceed();
}

}  // namespace zentu::model_road
