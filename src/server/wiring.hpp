#pragma once
// Start-up wiring: the response-cache store, and the state of each concern
// built once from the configuration. The model road, the passthrough relay
// and the control API each receive only their own part; the components they
// share (flight recorder, metrics, session graph, blocking pool) are built
// once and handed to each.

#include <memory>
#include <string>
#include <string_view>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "http/client.hpp"
#include "metrics/registry.hpp"
#include "util/result.hpp"

namespace zentu::proxy::forward {
struct Forwarder;
}
namespace zentu::model_road {
struct RoadState;
}
namespace zentu::control {
struct ControlState;
}

namespace zentu::server {

struct Wiring {
  // The upstream with its credentials: the model road's answers and the
  // relay of other /v1/ paths go through it.
  std::shared_ptr<proxy::forward::Forwarder> forwarder;
  // The model routes' state; it holds the forwarder.
  std::shared_ptr<model_road::RoadState> road;
  // The control API's state.
  std::shared_ptr<control::ControlState> control;
};

// Never fails: every failure inside has a logged fallback (an unusable
// trusted-proxy list, governance database, control-token file or plugin
// list).
Wiring build_wiring(const config::Config& config, cache::store::Store store, http::Client client,
                    metrics::MetricsRegistry metrics);

// Redis when configured, else the file database; no fallback between them.
util::Result<cache::store::Store, cache::store::StoreError> open_store(const config::Config& config);

// A redis URL with the password of its user information masked.
std::string mask_url_password(std::string_view url);

// The text without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

// "1", "true" or "yes" after trimming and lower-casing.
bool env_flag_allows(const char* name);

}  // namespace zentu::server
