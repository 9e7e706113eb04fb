#pragma once
// Server-sent-event framing for streamed model answers: the parser that cuts
// a byte stream into events and the event as its list of lines. Fields are
// not interpreted: a line is kept whole, comments included, and multi-line
// data is not joined.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::sse::frame {

// One event: its non-empty lines, without line terminators.
struct Frame {
  std::vector<std::string> lines;

  // OpenAI chat completions: the first "data: " line is "data: [DONE]".
  bool is_openai_done() const;
  // Anthropic messages: the first "event: " line names "message_stop".
  bool is_anthropic_complete() const;
  // Each line followed by "\n", then one more "\n": always LF framing.
  std::string to_bytes() const;
  // The same, appended to `out`.
  void append_bytes(std::string& out) const;

  bool operator==(const Frame&) const = default;
};

// Collects the bytes of a stream and splits off one complete event at a
// time. An event ends at the first "\n\n" or "\r\n\r\n".
class SseFrameParser {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;

  SseFrameParser();
  static SseFrameParser create() { return SseFrameParser(); }

  void push(std::string_view bytes);
  // The first complete event with its separator, removed from the buffer;
  // none (buffer unchanged) when no event is complete.
  std::optional<std::string> next_frame();
  // Everything still buffered, leaving the buffer empty; none when empty.
  std::optional<std::string> drain_remaining();

  std::size_t buffered() const noexcept { return buf_.size() - start_; }
  void reserve(std::size_t n) { buf_.reserve(n); }

 private:
  // Bytes before start_ have been handed out already; they are dropped
  // lazily so that splitting off many small events stays linear.
  std::string buf_;
  std::size_t start_ = 0;
  // How far past start_ the search for the current event's end has come:
  // an event that arrives in many pieces is searched once, not once per
  // piece.
  std::size_t scanned_ = 0;
};

// The Frame of one event's bytes (as split off by the parser).
Frame parse_frame_bytes(std::string_view bytes);

}  // namespace zentu::sse::frame
