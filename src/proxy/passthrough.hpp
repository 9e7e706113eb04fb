#pragma once
// Relay of data-plane requests under /v1/ that no model route takes: method,
// path, query and body go to the main upstream once, and its status, headers
// and body come back whole. No guardrail, cache, budget or governance gate
// applies here; the only checks are the path and the bridge token.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/message.hpp"
#include "proxy/upstream.hpp"

namespace zentu::proxy::passthrough {

// The largest request body the relay reads.
inline constexpr std::size_t kPassthroughBodyLimit = 10'485'760;

// Resolves "." and ".." segments of an origin-form path. None when the path
// does not begin with "/" or carries a percent-encoded dot or slash (which
// the upstream might decode into a segment this check never saw).
std::optional<std::string> normalize_relay_path(std::string_view path);

// Every upstream header except content-length and the hop-by-hop fields,
// with exactly one content-type (the upstream's first) when it sent one.
void copy_response_headers(const http::Headers& from, http::Headers& to);

// The headers sent upstream, taken from the prepared upstream header map:
// its content-type as given (application/json when there is none, so a
// multipart boundary survives), then authorization, anthropic-version,
// anthropic-beta and x-api-key, each when present with a usable value.
http::Headers relay_request_headers(const http::Headers& upstream_headers);

http::Task<http::Response> handle_passthrough(std::shared_ptr<const Upstream> upstream, http::Request req);

}  // namespace zentu::proxy::passthrough
