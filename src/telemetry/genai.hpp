#pragma once
// One finished span per model call and per MCP tool-call decision, with the
// generative-AI attribute names. Callers never see a failure.

#include <cstdint>
#include <string_view>

namespace zentu::telemetry::genai {

void record_llm_span(std::string_view conversation_id, std::string_view system, std::string_view model,
                     std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t latency_ms);

void record_tool_span(std::string_view conversation_id, std::string_view server, std::string_view tool,
                      std::string_view decision, std::string_view rule_id);

}  // namespace zentu::telemetry::genai
