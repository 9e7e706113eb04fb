/*
 * Takes a batch of velmot findings over HTTP, writes the resulting drafts to the flight recorder
 * and may change the kill scope. The handler checks the body's encoding and then the control token
 * before ingest touches any state. Ingest evaluates the body, records and correlates draft by
 * draft, and sets the kill scope last, so the records precede the halt they describe.
 */
#include "control/velmot_findings.hpp"

#include <string>
#include <utility>

#include "control/auth.hpp"
#include "flight_recorder/recorder.hpp"
#include "util/unicode.hpp"

namespace zentu::control {

namespace {

using flight_recorder::FlightKind;
using flight_recorder::KillScope;
using zentu_types::mode::EnforcementMode;

}  // namespace

velmot::IngestSummary ingest_velmot_findings(const governance::CorrelationState& state, std::string_view body) {
  auto [records, summary] = velmot::evaluate_ndjson(body);
  // Read once, so the wording of the drafts and the kill-scope step below follow the same mode.
  const bool enforce = state.mode == EnforcementMode::Enforce;
  for (auto& draft : velmot::flight_drafts_for(records, summary)) {
    // The recorder must never show a halt that did not happen.
    if (draft.kind == FlightKind::KillSwitch && !enforce) {
      draft.enforced = false;
      draft.detail = "velmot ingest did not engage kill scope " + summary.kill_scope + " (" +
                     std::to_string(summary.actionable) + " actionable findings): mode is not enforce";
    }
    // A draft that yields no event is skipped for correlation, and the loop goes on with the next
    // one.
    if (auto event = state.recorder->record(std::move(draft))) governance::correlate(state, *event);
  }
  // The batch's scope replaces the current one, also when that was wider.
  if (summary.action != velmot::IngestAction::None && enforce)
    state.recorder->set_kill_scope(KillScope::parse(summary.kill_scope));
  return summary;
}

http::Task<http::Response> handle_velmot_findings(std::shared_ptr<const ControlState> state, http::Request req) {
  if (!util::unicode::is_valid_utf8(req.body))
    co_return http::Response::text(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
  if (auto refused = auth::require_control_token(*state->control_token, req.headers)) co_return std::move(*refused);
  co_return http::Response::bytes(200, ingest_velmot_findings(state->correlation, req.body).to_compact_json(),
                                  "application/json");
}

}  // namespace zentu::control
