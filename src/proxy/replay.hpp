#pragma once
// A cached answer sent back as a stream: the bootstrap comment, then the
// stored events one by one, re-framed and restored with the current
// request's redaction map, with a pause after each event.

#include <memory>
#include <string>

#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "proxy/pipeline.hpp"
#include "util/duration.hpp"

namespace zentu::proxy::replay {

std::unique_ptr<http::BodyStream> create_cached_replay_stream(std::string raw_sse, pipeline::RedactionMapHandle map,
                                                              util::Duration pause, pipeline::WireForm form,
                                                              metrics::MetricsRegistry metrics);

}  // namespace zentu::proxy::replay
