#pragma once
// What the model road works from: the forwarder and the caches, guardrails
// and gates its stages consult, with the settings they test on every
// request. Built once at start-up from the configuration (src/server) and
// never modified: what changes while the server runs lives inside the
// shared components, each with its own locking.

#include <cstdint>
#include <memory>
#include <vector>

#include "cache/store.hpp"
#include "config/cache_key_strategy.hpp"
#include "governance/state.hpp"
#include "metrics/registry.hpp"
#include "model_road/scope.hpp"
#include "types/mode.hpp"
#include "util/duration.hpp"

namespace zentu::http {
class BlockingPool;
}
namespace zentu::proxy {
struct Upstream;
}
namespace zentu::proxy::forward {
struct Forwarder;
}
namespace zentu::plugins::wasm {
class PluginManager;
}
namespace zentu::compressor {
class StateTracker;
}
namespace zentu::budget {
class BudgetTracker;
}
namespace zentu::cache::tool {
class ToolCache;
}
namespace zentu::cache::vector {
class SemanticEncoder;
class VectorIndex;
}  // namespace zentu::cache::vector

namespace zentu::model_road {

struct RoadState {
  // The upstream with its credentials, and what the live streams keep.
  std::shared_ptr<const proxy::forward::Forwarder> forwarder;
  cache::store::Store store;
  metrics::MetricsRegistry metrics;
  // Where blocking work of a request runs: plugin calls, Redis round trips,
  // embeddings, the local-verify cache write.
  std::shared_ptr<http::BlockingPool> blocking_pool;

  // Who a request is attributed to.
  std::vector<scope::IpNetwork> trusted_proxy_cidrs;
  bool trust_upstream_gateway = false;

  std::shared_ptr<const plugins::wasm::PluginManager> plugins;
  std::shared_ptr<compressor::StateTracker> compressor;
  std::shared_ptr<budget::BudgetTracker> budget;
  std::shared_ptr<cache::tool::ToolCache> tool_cache;
  std::shared_ptr<const cache::vector::SemanticEncoder> semantic_encoder;
  std::shared_ptr<cache::vector::VectorIndex> vector_index;
  // The kill switch, rate limiter and circuit counts, and where every
  // decision of the road is recorded.
  governance::GovernanceState governance;

  // Plain settings copied from the configuration.
  util::Duration cache_hit_delay;
  std::uint64_t cache_window_size = 4;
  std::uint64_t max_thinking_tokens = 0;
  std::uint32_t tool_loop_threshold = 3;
  std::uint32_t circuit_breaker_threshold = 4;
  bool enable_cache = true;
  bool enable_redaction = true;
  bool enable_compression = true;
  bool enable_shrink = true;
  bool enable_injection_scan = true;
  bool injection_block = false;
  bool reasoning_block = false;
  config::CacheKeyStrategy cache_key_strategy = config::CacheKeyStrategy::WindowN;
  zentu_types::mode::EnforcementMode enforcement_mode;

  const proxy::Upstream& upstream() const;
};

}  // namespace zentu::model_road
