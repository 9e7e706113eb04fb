/*
 * Reads trace identifiers out of the `_meta` object of a JSON-RPC request. from_rpc_params finds
 * `_meta` and hands it, or a default-constructed value, to from_meta, which gets both ids from
 * parse_traceparent and copies the other two texts unchanged. Nothing here reports an error: a
 * member that is missing or not a string becomes an empty text.
 */
#include "mcp/trace.hpp"

#include <tuple>
#include <vector>

#include "util/unicode.hpp"

namespace zentu::mcp::trace {

namespace {

std::string string_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return {};
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lower-cased when every character is a hex digit and one is not "0".
bool hex_id(std::string_view field, std::size_t size, std::string& out) {
  if (field.size() != size) return false;
  bool nonzero = false;
  out.clear();
  for (char c : field) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    nonzero |= c != '0';
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case: 'A' is 0x41 and becomes
    // 0x61, 'a'.
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c | 0x20) : c);
  }
  return nonzero;
}

}  // namespace

std::pair<std::string, std::string> parse_traceparent(std::string_view text) {
  std::string_view s = util::unicode::trim(text);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t dash = s.find('-', start);
    fields.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::pair<std::string, std::string> ids;
  // hex_id fills its output while it scans, so a bad span id can leave a complete trace id in
  // `ids`; returning a fresh pair drops it.
  if (fields.size() < 4 || fields[0].size() != 2 || !hex_id(fields[1], 32, ids.first) ||
      !hex_id(fields[2], 16, ids.second))
    return {};
  return ids;
}

TraceContext TraceContext::from_meta(const json::Value& meta) {
  TraceContext t;
  std::tie(t.trace_id, t.parent_span_id) = parse_traceparent(string_member(meta, "traceparent"));
  t.tracestate = string_member(meta, "tracestate");
  t.baggage = string_member(meta, "baggage");
  return t;
}

TraceContext TraceContext::from_rpc_params(const json::Value& params) {
  if (!params.is_object()) return {};
  auto it = params.find("_meta");
  return from_meta(it != params.end() ? *it : json::Value());
}

}  // namespace zentu::mcp::trace
