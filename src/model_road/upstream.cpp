// The last step of every road: the outbound request goes upstream, and its
// answer (streamed, whole, or an upstream failure) comes back with the
// session's token count, which the request's estimate now joins, and the
// x-zentu- headers.

#include "budget/budget.hpp"
#include "model_road/stages.hpp"
#include "proxy/forward.hpp"

namespace zentu::model_road {

http::Task<http::Response> answer_from_upstream(ModelCall& call) {
  const RoadState& st = *call.state;
  proxy::forward::UpstreamCall up;
  up.headers = std::move(call.request.headers);
  up.body = std::move(call.outbound.body);
  up.cache_key = call.store_key;
  up.model = call.outbound.model;
  up.path = std::string(call.route.path);
  up.form = call.route.form;
  up.stream = call.outbound.stream;
  up.map = call.map;
  up.start = call.start;
  http::Response resp = co_await proxy::forward::forward_upstream(st.forwarder, std::move(up));
  call.add_answer_headers(resp, st.budget->record(call.scope_key, call.token_estimate));
  co_return resp;
}

}  // namespace zentu::model_road
