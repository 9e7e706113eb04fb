// Tool-call loops: the same tool called with identical arguments up to the
// threshold. Recorded and counted in audit and enforce mode; enforce ends
// the request, a streaming client getting an answer that breaks the loop.
// Off in disabled mode.

#include "guardrail/loop_detector.hpp"
#include "json/json.hpp"
#include "model_road/stages.hpp"
#include "problem/problem.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

// The text is spliced into a JSON string by hand, so the tool name is escaped first. The doubled
// backslashes leave JSON escapes in the output, while the plain newlines at the end are real ones
// that close the server-sent event.
std::string loop_break_stream(const Route& route, std::string_view function, std::uint32_t count) {
  std::string name;
  json::write_escaped(function, name);
  std::string n = std::to_string(count);
  if (route.openai()) {
    return "data: {\"choices\": [{\"delta\": {\"content\": \"\\n\\n[ZENTU LOOP DETECTED]: Tool \\\"" + name +
           "\\\" was called " + n +
           " times with identical arguments. Breaking agent loop.\"},\"finish_reason\": \"stop\"}]}\n\ndata: "
           "[DONE]\n\n";
  }
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"\\n\\n[ZENTU LOOP DETECTED]: Tool \\\"" +
         name + "\\\" called " + n + " times with identical arguments.\"}}\n\n";
}

// Reads the working view, so it has to run before redact_and_compress moves that view away. The
// request's own messages are the evidence: no call history is kept here between requests.
Verdict detect_tool_loop(ModelCall& call) {
  using Mode = zentu_types::mode::EnforcementMode;
  const RoadState& st = *call.state;
  const Mode mode = st.enforcement_mode;
  if (mode == Mode::Disabled) return proceed();
  auto loop = guardrail::loop_detector::detect_tool_call_loops(call.working.messages, st.tool_loop_threshold);
  if (!loop) return proceed();

  ZLOG_WARN(kTarget, "zentu guardrail: tool-call loop detected", {"function", loop->tool_name}, {"count", loop->count},
            {"threshold", st.tool_loop_threshold});
  // One sentence serves both the flight event and the 429 body. A tool read_file with a count of 3
  // gives "Tool 'read_file' was called 3 times with identical arguments."
  const std::string detail =
      "Tool '" + loop->tool_name + "' was called " + std::to_string(loop->count) + " times with identical arguments.";
  const bool enforce = mode == Mode::Enforce;
  call.flight(flight_recorder::FlightKind::ToolLoop, call.working.model, enforce ? "blocked" : "observed",
              &call.working, 0, 0, detail, enforce);
  st.metrics.agent_loops_stopped_total->inc();
  if (!enforce) return proceed();
  // A streaming client gets the notice as assistant text in its own wire form, where the agent can
  // read it; other clients get the 429 problem.
  http::Response resp = call.working.stream ? proxy::streaming::sse_response(proxy::streaming::single_chunk_stream(
                                                  loop_break_stream(call.route, loop->tool_name, loop->count)))
                                            : problem::problem_response(429, "Agent Loop Detected", detail);
  // Set on both forms of the refusal, so a client can recognise it without parsing the body; audit
  // mode has returned before this.
  proxy::streaming::try_set_header(resp.headers, "x-zentu-circuit-open", "true");
  return answer(std::move(resp));
}

}  // namespace zentu::model_road
