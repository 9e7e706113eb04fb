/*
 * Turns a finished model call or a tool-call decision into one span and hands it to the
 * process-wide provider. Both recorders take the same path: fetch the provider, return at once
 * when there is none, then build the span, add its attributes and export it. An exception between
 * building and exporting is swallowed, so the caller carries on either way.
 */
#include "telemetry/genai.hpp"

#include <chrono>
#include <string>

#include "telemetry/otel.hpp"
#include "util/crypto.hpp"

namespace zentu::telemetry::genai {

namespace {

otel::Span start_span(std::string_view name) {
  otel::Span s;
  s.name = std::string(name);
  // One draw of 24 random bytes gives both ids: the first 16 become a trace id of 32 hex digits,
  // the last 8 a span id of 16.
  auto ids = util::crypto::random_bytes(24);
  s.trace_id = util::crypto::hex_lower(ids.data(), 16);
  s.span_id = util::crypto::hex_lower(ids.data() + 16, 8);
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  s.start_unix_nanos = static_cast<std::uint64_t>(now.count());
  // Start and end are the same instant, so the span itself shows no duration; record_llm_span
  // carries the latency as an attribute.
  s.end_unix_nanos = s.start_unix_nanos;
  return s;
}

void text(otel::Span& s, std::string_view key, std::string_view value) {
  s.attributes.push_back({std::string(key), std::string(value), 0});
}

void number(otel::Span& s, std::string_view key, std::uint64_t value) {
  s.attributes.push_back({std::string(key), std::nullopt, static_cast<std::int64_t>(value)});
}

}  // namespace

void record_llm_span(std::string_view conversation_id, std::string_view system, std::string_view model,
                     std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t latency_ms) {
  auto provider = otel::global_provider();
  if (!provider) return;
  try {
    otel::Span s = start_span("gen_ai.chat");
    text(s, "gen_ai.operation.name", "chat");
    text(s, "gen_ai.conversation.id", conversation_id);
    text(s, "gen_ai.system", system);
    text(s, "gen_ai.request.model", model);
    // A token count of zero is left out of the span, while the latency is written even when it is
    // 0.
    if (input_tokens != 0) number(s, "gen_ai.usage.input_tokens", input_tokens);
    if (output_tokens != 0) number(s, "gen_ai.usage.output_tokens", output_tokens);
    number(s, "zentu.latency_ms", latency_ms);
    provider->export_span(std::move(s));
  } catch (...) {
    // A span is never worth failing a request for.
  }
}

void record_tool_span(std::string_view conversation_id, std::string_view server, std::string_view tool,
                      std::string_view decision, std::string_view rule_id) {
  auto provider = otel::global_provider();
  if (!provider) return;
  try {
    otel::Span s = start_span("mcp.tools.call");
    text(s, "gen_ai.operation.name", "execute_tool");
    text(s, "gen_ai.conversation.id", conversation_id);
    text(s, "gen_ai.tool.name", tool);
    text(s, "mcp.server.name", server);
    text(s, "mcp.tool.decision", decision);
    if (!rule_id.empty()) text(s, "mcp.tool.rule_id", rule_id);
    provider->export_span(std::move(s));
  } catch (...) {
  }
}

}  // namespace zentu::telemetry::genai
