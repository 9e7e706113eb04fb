// The body in the route's wire form. A body that is not such a request is
// refused and counted as a parse error; no flight event, no request metric.

#include "json/json.hpp"
#include "model_road/stages.hpp"
#include "problem/problem.hpp"

namespace zentu::model_road {

namespace {

template <typename Req>
std::optional<std::string> read_into(ModelCall& call, std::string_view body) {
  auto value = json::parse(body);
  if (!value) return value.error().to_string();
  auto req = Req::from_value(std::move(*value));
  if (!req) return req.error().to_string();
  call.wire = std::move(*req);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_wire_request(ModelCall& call, std::string_view body) {
  if (call.route.openai()) return read_into<models::openai::ChatCompletionRequest>(call, body);
  return read_into<models::anthropic::MessagesRequest>(call, body);
}

Verdict parse_body(ModelCall& call) {
  if (auto error = read_wire_request(call, call.request.body)) {
    call.state->metrics.errors_total->with_label_values({call.route.provider, "parse"}).inc();
    return answer(problem::problem_response(400, "Invalid Request", "invalid json: " + *error));
  }
  return proceed();
}

}  // namespace zentu::model_road
