// The request plugins. They see the request as its wire form writes it, and
// may refuse it or replace its body; they run on the blocking pool, since a
// plugin call takes up to its time limit and the worker keeps serving its
// other connections meanwhile. Without a loaded plugin nothing is written.

#include <algorithm>
#include <utility>
#include <vector>

#include "http/runtime.hpp"
#include "model_road/stages.hpp"
#include "plugins/wasm.hpp"
#include "problem/problem.hpp"
#include "proxy/bridge_auth.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::model_road {

namespace {

void observe_body_size(const ModelCall& call, std::size_t bytes) {
  call.state->metrics.request_body_bytes->with_label_values({call.route.provider}).observe(static_cast<double>(bytes));
}

// The request as its wire form writes it, compactly.
std::string write_wire(const ModelCall& call) {
  std::string out;
  out.reserve(128);
  if (const auto* chat = std::get_if<models::openai::ChatCompletionRequest>(&call.wire)) chat->write(out);
  else if (const auto* messages = std::get_if<models::anthropic::MessagesRequest>(&call.wire)) messages->write(out);
  return out;
}

}  // namespace

PluginOutcome run_wasm_plugins(const plugins::wasm::PluginManager& manager, std::string_view path,
                               const http::Headers& headers, std::string_view body) {
  if (!manager.active()) return PluginContinue{};
  std::vector<std::pair<std::string, std::string>> visible;
  for (const auto& h : headers) {
    if (!proxy::bridge_auth::is_usable_header_value(h.value)) continue;
    std::string name = util::unicode::ascii_lower(h.name);
    auto it = std::find_if(visible.begin(), visible.end(), [&](const auto& p) { return p.first == name; });
    if (it != visible.end()) it->second = h.value;  // the last value wins
    else visible.emplace_back(std::move(name), h.value);
  }
  auto view = plugins::wasm::build_request_view(std::string(path), "POST", visible, std::string(body));
  auto outcome = plugins::wasm::run_request_plugins(manager, std::move(view));
  if (auto* block = std::get_if<plugins::wasm::PluginBlock>(&outcome))
    return problem::problem_response(block->status, block->title, block->detail);
  auto& cont = std::get<plugins::wasm::PluginContinue>(outcome);
  if (cont.error) ZLOG_WARN(kTarget, "Failed to execute WASM plugins: " + *cont.error);
  return PluginContinue{std::move(cont.body)};
}

http::Task<Verdict> run_plugins(ModelCall& call) {
  const RoadState& st = *call.state;
  if (!st.plugins->active()) {
    observe_body_size(call, call.request.body.size());
    co_return proceed();
  }
  std::string plugin_body = write_wire(call);
  const plugins::wasm::PluginManager& manager = *st.plugins;
  const std::string_view path = call.route.path;
  const http::Headers& headers = call.request.headers;
  auto job = [&manager, path, &headers, &plugin_body] { return run_wasm_plugins(manager, path, headers, plugin_body); };
  PluginOutcome outcome = co_await st.blocking_pool->run(std::move(job));
  if (auto* blocked = std::get_if<http::Response>(&outcome)) co_return answer(std::move(*blocked));
  auto& cont = std::get<PluginContinue>(outcome);
  if (cont.body) {
    if (!read_wire_request(call, *cont.body)) {
      plugin_body = std::move(*cont.body);
    } else {
      ZLOG_WARN(kTarget, "WASM plugin returned invalid modified body, ignoring.");
    }
  }
  observe_body_size(call, plugin_body.size());
  co_return proceed();
}

}  // namespace zentu::model_road
