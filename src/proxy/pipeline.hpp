#pragma once
// The live answer of a streamed model request: the upstream's SSE body cut
// into events, re-framed with LF line ends for the client, with the
// request's redaction placeholders turned back into secrets in the text
// deltas, and a byte-exact copy of the upstream events (placeholders
// included) written to the response cache once the answer was complete.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.hpp"
#include "cache/store.hpp"
#include "guardrail/redact.hpp"
#include "guardrail/restore.hpp"
#include "http/message.hpp"
#include "http/runtime.hpp"
#include "metrics/registry.hpp"
#include "models/unified.hpp"
#include "sse/frame.hpp"

namespace zentu::proxy::pipeline {

using models::unified::WireForm;
using RedactionMapHandle = std::shared_ptr<const guardrail::redaction_map::RedactionMap>;

// Sent before anything else on every streamed answer, live or replayed;
// never stored in the cache.
inline constexpr std::string_view kBootstrapComment = ": pellacore bootstrap stream\n\n";

// The one place the comment is written: a streamed answer that sends it
// first, before `answer` is asked for anything (for a live answer, before
// the upstream has answered).
std::unique_ptr<http::BodyStream> with_bootstrap_comment(std::unique_ptr<http::BodyStream> answer);

// "anthropic" for the Anthropic form, "openai" otherwise.
std::string_view provider_label(WireForm form);

// The event with the secrets of `map` back in each data payload (the
// OpenAI end event and lines other than "data: " stay as they are);
// restores are counted in zentu_redaction_restores_total.
sse::frame::Frame restore_frame_payloads(const sse::frame::Frame& frame,
                                         const guardrail::redaction_map::RedactionMap& map, WireForm form,
                                         const metrics::MetricsRegistry& metrics);

// The bytes sent to the client for one event taken on its own: restored
// when the map holds a secret, always LF-framed.
std::string client_frame_bytes(const sse::frame::Frame& frame, const RedactionMapHandle& map, WireForm form,
                               const metrics::MetricsRegistry& metrics);

// Writes one completed answer to the store and counts it. Blocks: run it on
// the blocking pool. (The stream itself hands the answer to
// `Store::put_behind` and logs and counts the same way when it is written.)
void store_completed_stream(const cache::store::Store& store, const cache::entry::Entry& entry,
                            const metrics::MetricsRegistry& metrics, std::string_view provider);

// The client bytes of the events of one stream, in order. With secrets in
// the map, a placeholder that the upstream splits over two text deltas is
// held back until it is whole, so it is restored too; the restored events
// keep the upstream's JSON bytes except for the restored text.
class ClientFramer {
 public:
  ClientFramer(const RedactionMapHandle& map, WireForm form, metrics::MetricsRegistry metrics);

  // Appends the client bytes of one event: `raw` as split off by the
  // parser (separator included) and `frame` parsed from it.
  void append_event(std::string_view raw, const sse::frame::Frame& frame, std::string& out);
  // Appends events for text still held back at the end of the stream.
  void finish(std::string& out);

 private:
  std::optional<guardrail::redaction_map::StreamRestorer> restorer_;
  metrics::MetricsRegistry metrics_;
};

// The client-side stream over a successful upstream answer (the bootstrap
// comment is not part of it). `cache_key`
// empty: nothing is stored. When the store's background writer has room,
// the completed answer is queued there and the stream ends without waiting
// for the write (the entry is readable from the store at once). Otherwise
// the write runs on `pool` (inline when it is null) and the stream ends only
// after it has finished.
std::unique_ptr<http::BodyStream> create_processing_pipeline(std::unique_ptr<http::BodyStream> upstream,
                                                             cache::store::Store store, std::string cache_key,
                                                             std::string model, metrics::MetricsRegistry metrics,
                                                             WireForm form, RedactionMapHandle map,
                                                             std::shared_ptr<http::BlockingPool> pool = nullptr);

}  // namespace zentu::proxy::pipeline
