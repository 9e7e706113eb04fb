/*
 * Turns a stored answer back into a body stream that produces one event per pull. The first pull
 * loads the bytes into a frame parser; later pulls wait for the pause, take the next event and let
 * the framer write it in the client's wire form. Once the parser runs dry, its remainder is
 * drained and the framer's closing output, if there is any, becomes the last chunk.
 */
#include "proxy/replay.hpp"

#include <algorithm>

#include "sse/frame.hpp"

namespace zentu::proxy::replay {

namespace {

class ReplayStream final : public http::BodyStream {
 public:
  ReplayStream(std::string raw, pipeline::RedactionMapHandle map, util::Duration pause, pipeline::WireForm form,
               metrics::MetricsRegistry metrics)
      : raw_(std::move(raw)), pause_(pause), framer_(map, form, std::move(metrics)) {}

  http::Task<std::optional<http::StreamChunk>> next() override {
    if (ended_) co_return std::nullopt;
    if (!parser_) {
      parser_.emplace();
      // Sized for the whole answer, which is pushed in one go; a short answer still gets the
      // parser's initial capacity.
      parser_->reserve(std::max(sse::frame::SseFrameParser::kInitialCapacity, raw_.size()));
      parser_->push(raw_);
      raw_.clear();
      raw_.shrink_to_fit();
    } else if (!pause_.is_zero()) {
      // The pause follows every event sent, the last one included.
      co_await http::sleep_for(pause_.to_chrono());
    }
    std::optional<std::string> event = parser_->next_frame();
    // The remainder is asked for once; drained_ sends the next empty pull on to the closing step.
    if (!event && !drained_) {
      drained_ = true;
      event = parser_->drain_remaining();
    }
    std::string out;
    if (event) {
      sse::frame::Frame frame = sse::frame::parse_frame_bytes(*event);
      framer_.append_event(*event, frame, out);
      co_return http::StreamChunk(std::move(out));
    }
    // Set before the closing chunk goes out, so the pull after it ends the stream instead of
    // finishing the framer twice.
    ended_ = true;
    framer_.finish(out);
    if (!out.empty()) co_return http::StreamChunk(std::move(out));
    co_return std::nullopt;
  }

 private:
  std::string raw_;
  util::Duration pause_;
  pipeline::ClientFramer framer_;
  std::optional<sse::frame::SseFrameParser> parser_;
  bool drained_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<http::BodyStream> create_cached_replay_stream(std::string raw_sse, pipeline::RedactionMapHandle map,
                                                              util::Duration pause, pipeline::WireForm form,
                                                              metrics::MetricsRegistry metrics) {
  return pipeline::with_bootstrap_comment(
      std::make_unique<ReplayStream>(std::move(raw_sse), std::move(map), pause, form, std::move(metrics)));
}

}  // namespace zentu::proxy::replay
