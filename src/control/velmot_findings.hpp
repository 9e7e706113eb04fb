#pragma once
// POST /api/velmot/findings: a batch of velmot findings (newline-delimited
// JSON) is evaluated, each resulting decision recorded and correlated, and
// in enforce mode the kill scope the batch asks for is set.

#include <memory>
#include <string_view>

#include "control/state.hpp"
#include "governance/correlate.hpp"
#include "http/message.hpp"
#include "velmot/velmot.hpp"

namespace zentu::control {

// Evaluates `body`, records every draft of the batch (and correlates each
// recorded event) in order, then, when the batch asks for a halt and the
// mode is enforce, replaces the kill scope with the batch's. Outside enforce
// mode the kill_switch draft is recorded as not enforced, saying why.
velmot::IngestSummary ingest_velmot_findings(const governance::CorrelationState& state, std::string_view body);

// 400 for a body that is not UTF-8, then the control token; answers the
// batch's summary as compact JSON.
http::Task<http::Response> handle_velmot_findings(std::shared_ptr<const ControlState> state, http::Request req);

}  // namespace zentu::control
