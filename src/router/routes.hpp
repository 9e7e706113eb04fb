#pragma once
// The two route tables, the data plane (model routes, health, passthrough)
// and the control plane, and the entry points of the data-plane routes.

#include <memory>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace zentu::model_road {
struct RoadState;
}
namespace zentu::control {
struct ControlState;
}

namespace zentu::router {

http::Router create_router(std::shared_ptr<const model_road::RoadState> road);
http::Router create_telemetry_router(std::shared_ptr<const control::ControlState> control);

// True when the Host header names this machine: localhost, 127.0.0.0/8 or
// [::1], with any port. A missing Host header counts as local.
bool is_loopback_host(std::optional<std::string_view> host);

inline constexpr std::string_view kHealthBody = R"({"status":"ok","service":"zentu-proxy"})";

http::Task<http::Response> handle_health(http::Request req);

// The model routes: each drives the request through its road
// (model_road/road.cpp).
http::Task<http::Response> handle_chat_completions(std::shared_ptr<const model_road::RoadState> state,
                                                   http::Request req);
http::Task<http::Response> handle_messages(std::shared_ptr<const model_road::RoadState> state, http::Request req);

}  // namespace zentu::router
