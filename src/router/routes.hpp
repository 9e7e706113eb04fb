#pragma once
// The response-cache store opening and the two routers: the data plane
// (model routes, health, passthrough) and the control plane.

#include <memory>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "router/state.hpp"
#include "util/result.hpp"

namespace zentu::router {

// Redis when configured, else the file database; no fallback between them.
util::Result<cache::store::Store, cache::store::StoreError> open_store(const config::Config& config);

http::Router create_router(std::shared_ptr<const AppState> state);
http::Router create_telemetry_router(std::shared_ptr<const AppState> state);

// A redis URL with the password of its user information masked.
std::string mask_url_password(std::string_view url);

// True when the Host header names this machine: localhost, 127.0.0.0/8 or
// [::1], with any port. A missing Host header counts as local.
bool is_loopback_host(std::optional<std::string_view> host);

namespace handlers {

inline constexpr std::string_view kHealthBody = R"({"status":"ok","service":"zentu-proxy"})";

http::Task<http::Response> handle_health(std::shared_ptr<const AppState> state, http::Request req);

}  // namespace handlers

}  // namespace zentu::router
