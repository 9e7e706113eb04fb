/*
 * Turns an upstream event stream into what the client receives, while keeping the upstream's own
 * bytes for the cache. Each chunk is cut into events; an event is appended raw to the stored
 * answer, then passed through the framer, which puts secrets back, and queued for the client. When
 * the upstream ends, the pipeline flushes what the framer and parser still hold, then stores the
 * answer if its closing event was seen. A second, thin stream can put a comment in front of the
 * answer.
 */
#include "proxy/pipeline.hpp"

#include <deque>
#include <exception>

#include "telemetry/log.hpp"

namespace zentu::proxy::pipeline {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::proxy::pipeline";
constexpr std::string_view kData = "data: ";

// A null handle and an empty map mean the same here: nothing to restore.
bool has_secrets(const RedactionMapHandle& map) { return map && !map->empty(); }

// Re-frames bytes that hold whole events (as a restorer writes them) with
// LF line ends.
void append_reframed(std::string_view bytes, std::string& out) {
  sse::frame::SseFrameParser parser;
  parser.push(bytes);
  while (auto event = parser.next_frame()) sse::frame::parse_frame_bytes(*event).append_bytes(out);
  // Picks up a last event that lacks its separator, which the loop above does not return.
  if (auto rest = parser.drain_remaining()) sse::frame::parse_frame_bytes(*rest).append_bytes(out);
}

}  // namespace

std::string_view provider_label(WireForm form) { return form == WireForm::Anthropic ? "anthropic" : "openai"; }

// Restores each data line by itself, with no memory of earlier frames. ClientFramer instead keeps
// one restorer for a whole stream.
sse::frame::Frame restore_frame_payloads(const sse::frame::Frame& frame,
                                         const guardrail::redaction_map::RedactionMap& map, WireForm form,
                                         const metrics::MetricsRegistry& metrics) {
  sse::frame::Frame out;
  out.lines.reserve(frame.lines.size());
  const bool done = frame.is_openai_done();
  for (const auto& line : frame.lines) {
    // Lines without the exact "data: " prefix, such as "event: x", are copied as they are, and so
    // is every line of the closing OpenAI frame.
    if (done || line.size() < kData.size() || std::string_view(line).substr(0, kData.size()) != kData) {
      out.lines.push_back(line);
      continue;
    }
    auto restored = guardrail::redaction_map::restore_payload_counted(map, std::string_view(line).substr(kData.size()),
                                                                      form == WireForm::Anthropic);
    std::string rebuilt;
    rebuilt.reserve(kData.size() + restored.text.size());
    rebuilt.append(kData).append(restored.text);
    out.lines.push_back(std::move(rebuilt));
    if (restored.count > 0) metrics.redaction_restores_total->inc_by(static_cast<double>(restored.count));
  }
  return out;
}

std::string client_frame_bytes(const sse::frame::Frame& frame, const RedactionMapHandle& map, WireForm form,
                               const metrics::MetricsRegistry& metrics) {
  if (has_secrets(map)) return restore_frame_payloads(frame, *map, form, metrics).to_bytes();
  return frame.to_bytes();
}

namespace {

// Logs and counts the outcome of one cache write of a completed answer.
void record_store_result(const cache::store::Store& store, const util::Result<void, cache::store::StoreError>& put,
                         const metrics::MetricsRegistry& metrics, std::string_view provider) {
  // A failed write returns here, so the store counter counts successes only and the entries gauge
  // keeps its last value.
  if (!put) {
    ZLOG_ERROR(kTarget, "cache put failed", {"error", put.error().to_string()});
    return;
  }
  ZLOG_DEBUG(kTarget, "cache stored after stream completion");
  metrics.cache_stores_total->with_label_values({provider}).inc();
  if (auto n = store.count()) metrics.cache_entries->set(static_cast<double>(*n));
}

}  // namespace

void store_completed_stream(const cache::store::Store& store, const cache::entry::Entry& entry,
                            const metrics::MetricsRegistry& metrics, std::string_view provider) {
  record_store_result(store, store.put(entry), metrics, provider);
}

ClientFramer::ClientFramer(const RedactionMapHandle& map, WireForm form, metrics::MetricsRegistry metrics)
    : metrics_(std::move(metrics)) {
  // Without secrets no restorer is built, and its absence is what the other two methods test to
  // take the plain path.
  if (has_secrets(map)) restorer_.emplace(map, form == WireForm::Anthropic);
}

// The raw bytes and the frame must be the same event: the restorer reads the raw form, and the
// frame is written when the restorer gives no bytes back.
void ClientFramer::append_event(std::string_view raw, const sse::frame::Frame& frame, std::string& out) {
  if (!restorer_) {
    frame.append_bytes(out);
    return;
  }
  auto restored = restorer_->restore_event(raw);
  if (restored.restored > 0) metrics_.redaction_restores_total->inc_by(static_cast<double>(restored.restored));
  if (restored.bytes) append_reframed(*restored.bytes, out);
  else frame.append_bytes(out);
}

// Call it once after the last event, since the restorer may still owe text that it returns only
// here.
void ClientFramer::finish(std::string& out) {
  if (!restorer_) return;
  std::string owed = restorer_->finish();
  if (!owed.empty()) append_reframed(owed, out);
}

namespace {

class ProcessingPipeline final : public http::BodyStream {
 public:
  ProcessingPipeline(std::unique_ptr<http::BodyStream> upstream, cache::store::Store store, std::string key,
                     std::string model, metrics::MetricsRegistry metrics, WireForm form, RedactionMapHandle map,
                     std::shared_ptr<http::BlockingPool> pool)
      : upstream_(std::move(upstream)),
        store_(std::move(store)),
        pool_(std::move(pool)),
        key_(std::move(key)),
        model_(std::move(model)),
        metrics_(metrics),
        form_(form),
        framer_(map, form, std::move(metrics)) {}

  http::Task<std::optional<http::StreamChunk>> next() override {
    for (;;) {
      // Queued items go out first, one per call, before the phase is looked at. So the upstream is
      // read only when the queue is empty, and the write to the cache starts only once the client
      // has taken the last item and asks for more.
      if (!ready_.empty()) {
        std::string item = std::move(ready_.front());
        ready_.pop_front();
        co_return http::StreamChunk(std::move(item));
      }
      switch (phase_) {
        case Phase::Reading: {
          auto chunk = co_await upstream_->next();
          // An empty optional is the normal end of the body, while an optional holding an error is
          // a broken one. A chunk that completes no event queues nothing, and the loop reads
          // again.
          if (!chunk) {
            phase_ = Phase::Draining;
            break;
          }
          if (!chunk->has_value()) {
            // A broken upstream body: report it and stop; nothing is stored.
            phase_ = Phase::Ended;
            upstream_.reset();
            co_return http::StreamChunk(util::unexpected(std::move(chunk->error())));
          }
          take(chunk->value());
          break;
        }
        case Phase::Draining: {
          upstream_.reset();
          std::string tail;
          framer_.finish(tail);
          if (!tail.empty()) ready_.push_back(std::move(tail));
          if (auto rest = parser_.drain_remaining()) {
            // A last event without its separator goes out as it came.
            answer_.append(*rest);
            // The move empties the string, so it has to come after the copy into the stored
            // answer.
            ready_.push_back(std::move(*rest));
          }
          phase_ = Phase::Storing;
          break;
        }
        case Phase::Storing: {
          // Set before the wait, so that the loop ends the stream as soon as the write step
          // returns.
          phase_ = Phase::Ended;
          // An answer that stops before its closing event leaves the flag false and is not stored,
          // so a cut-off answer is not replayed from the cache as a whole one. An empty key turns
          // storing off.
          if (complete_ && !answer_.empty() && !key_.empty()) co_await store();
          break;
        }
        case Phase::Ended: co_return std::nullopt;
      }
    }
  }

 private:
  enum class Phase { Reading, Draining, Storing, Ended };

  // Chunks need not match events: with one and a half events in a chunk, the first is queued now
  // and the half waits in the parser for the next chunk.
  void take(std::string_view bytes) {
    parser_.push(bytes);
    while (auto event = parser_.next_frame()) {
      sse::frame::Frame frame = sse::frame::parse_frame_bytes(*event);
      // Once set, the flag stays set, even if further events follow the closing one.
      if (!complete_) complete_ = form_ == WireForm::Anthropic ? frame.is_anthropic_complete() : frame.is_openai_done();
      // The event is kept as the upstream sent it, before the framer restores anything, so the
      // restored secrets go to the client and not into the cache entry.
      answer_.append(*event);
      std::string out;
      out.reserve(event->size() + 1);
      framer_.append_event(*event, frame, out);
      ready_.push_back(std::move(out));
    }
  }

  // With the store's background writer the entry is only queued (and
  // readable from the store at once), so the stream ends without waiting for
  // the disk. When it cannot be queued (no writer, or its queue is full) the
  // write runs on the blocking pool, or here without one; the stream ends
  // after it.
  http::Task<void> store() {
    cache::entry::Entry entry;
    entry.key = key_;
    entry.raw_sse = std::move(answer_);
    entry.model = model_;
    entry.created_at = cache::entry::now_unix_seconds();
    // A moved-from string has an unspecified value; clearing gives it a known one.
    answer_.clear();
    // `provider` views a literal; the callback may run after this stream is gone.
    cache::store::WriteDone done = [store = store_, metrics = metrics_, provider = provider_label(form_)](
                                       const util::Result<void, cache::store::StoreError>& put) {
      record_store_result(store, put, metrics, provider);
    };
    // Entry and callback are passed without a move because a refusal means both are needed again
    // below.
    if (store_.queue_behind(entry, done)) co_return;
    if (!pool_) {
      store_.put_behind(std::move(entry), std::move(done));
      co_return;
    }
    // The references point into this coroutine's frame, which stays alive while it waits for the
    // pool. The job must therefore be awaited and not left running.
    auto write = [this, &entry, &done] { store_.put_behind(std::move(entry), std::move(done)); };
    co_await pool_->run(std::move(write));
  }

  std::unique_ptr<http::BodyStream> upstream_;
  cache::store::Store store_;
  std::shared_ptr<http::BlockingPool> pool_;
  std::string key_;
  std::string model_;
  metrics::MetricsRegistry metrics_;
  WireForm form_;
  // Must stay declared after the metrics member: members are built in declaration order, and the
  // constructor copies its metrics argument there before moving it in here.
  ClientFramer framer_;

  Phase phase_ = Phase::Reading;
  sse::frame::SseFrameParser parser_;
  // Grows with the whole answer until the stream ends, so memory use follows the answer's length.
  std::string answer_;
  bool complete_ = false;
  std::deque<std::string> ready_;
};

}  // namespace

namespace {

// The comment, then the answer's own items. Only the first item costs a
// call of its own: the later ones are the answer's, handed on as they are.
class Bootstrapped final : public http::BodyStream {
 public:
  explicit Bootstrapped(std::unique_ptr<http::BodyStream> answer) : answer_(std::move(answer)) {}

  http::Task<std::optional<http::StreamChunk>> next() override {
    // Not a coroutine: after the first call it returns the answer's own task, which adds no extra
    // coroutine frame per item.
    if (sent_) return answer_->next();
    sent_ = true;
    return comment();
  }

 private:
  // Static, so the coroutine uses nothing of the object that started it.
  static http::Task<std::optional<http::StreamChunk>> comment() {
    co_return http::StreamChunk(std::string(kBootstrapComment));
  }

  std::unique_ptr<http::BodyStream> answer_;
  bool sent_ = false;
};

}  // namespace

// The answer is not asked for anything until the second call, so the comment goes out even while
// the upstream is still silent.
std::unique_ptr<http::BodyStream> with_bootstrap_comment(std::unique_ptr<http::BodyStream> answer) {
  return std::make_unique<Bootstrapped>(std::move(answer));
}

// Takes over the upstream and reads nothing until the first call for an item. The pool may be
// null; a write that cannot be queued then runs on the calling thread.
std::unique_ptr<http::BodyStream> create_processing_pipeline(std::unique_ptr<http::BodyStream> upstream,
                                                             cache::store::Store store, std::string cache_key,
                                                             std::string model, metrics::MetricsRegistry metrics,
                                                             WireForm form, RedactionMapHandle map,
                                                             std::shared_ptr<http::BlockingPool> pool) {
  return std::make_unique<ProcessingPipeline>(std::move(upstream), std::move(store), std::move(cache_key),
                                              std::move(model), std::move(metrics), form, std::move(map),
                                              std::move(pool));
}

}  // namespace zentu::proxy::pipeline
