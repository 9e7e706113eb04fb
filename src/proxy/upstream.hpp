#pragma once
// Where model requests go and with which credentials: the upstream base
// addresses (default, fallback, local and cheap models), the inbound bridge
// token and the provider key that replaces it, and the outbound client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace re2 {
class RE2;
}

namespace zentu::proxy {

struct Upstream {
  http::Client http_client;
  std::string upstream_url;  // every base address without its trailing "/"
  std::optional<std::string> fallback_url;
  std::optional<std::string> fallback_model;
  std::shared_ptr<const re2::RE2> local_model_pattern;
  std::optional<std::string> local_upstream_url;
  std::string moe_default_model;
  std::optional<std::string> cheap_model;
  std::optional<std::string> cheap_model_url;
  std::optional<std::string> bridge_token;
  std::optional<std::string> upstream_api_key;
  // How long one upstream attempt may take until its response headers.
  std::chrono::steady_clock::duration upstream_header_timeout = std::chrono::seconds(60);
};

// The upstream base address for a model: the local upstream, the cheap
// model's upstream, or the default one.
std::string get_upstream_url(const Upstream& upstream, std::string_view model);

}  // namespace zentu::proxy
