#pragma once
// The W3C trace context a client may carry in `params._meta` of a request.

#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace zentu::mcp::trace {

// Either both ids or neither; each text empty when unknown.
struct TraceContext {
  std::string trace_id;        // 32 lowercase hex digits
  std::string parent_span_id;  // 16 lowercase hex digits
  std::string tracestate;      // as received
  std::string baggage;         // as received

  // From the member `_meta` of a request's params.
  static TraceContext from_rpc_params(const json::Value& params);
  // From `traceparent`, `tracestate` and `baggage` when they are strings.
  static TraceContext from_meta(const json::Value& meta);
};

// (trace id, parent span id) in lower case from "vv-<32 hex>-<16 hex>-ff",
// trimmed; extra fields are ignored, the version's content and the flags
// are not examined; two empty texts when the ids are malformed or all zero.
std::pair<std::string, std::string> parse_traceparent(std::string_view text);

}  // namespace zentu::mcp::trace
