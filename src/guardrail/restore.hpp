#pragma once
// Puts the secrets of a request's RedactionMap back in place of the
// placeholders that the model repeats in its streamed answer.
//
// restore_text_counted and restore_payload_counted work on one text and one
// event payload. A streamed answer is restored with a StreamRestorer, which
// also restores placeholders that the upstream splits over several text
// deltas, and leaves every byte of the stream other than the restored
// placeholders as it came.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guardrail/redact.hpp"

namespace zentu::guardrail::redaction_map {

struct Restored {
  std::string text;
  std::uint64_t count = 0;  // placeholders replaced
};

// `text` with every placeholder of the map replaced by its secret. A secret
// that itself holds an earlier placeholder comes back with that one
// restored too (placeholders are applied highest number first); each
// replacement counts. A placeholder the map does not hold stays.
Restored restore_text_counted(const RedactionMap& map, std::string_view text);

// One SSE data payload (after "data: ") restored by itself: the text of an
// Anthropic "content_block_delta" (`delta.text`) or of every OpenAI choice
// (`choices[].delta.content`). With an empty map the payload comes back as
// it is, unparsed; otherwise a JSON payload comes back re-written compact
// (keys sorted) and anything else as it is. Placeholders split over two
// events are not restored here: streams use StreamRestorer.
Restored restore_payload_counted(const RedactionMap& map, std::string_view payload, bool anthropic);

// Restores one streamed answer, event by event.
//
// Per OpenAI choice (by `index`) or Anthropic content block (by `index`),
// a trailing fragment of a text delta that could still grow into one of the
// map's placeholders is held back and put in front of that choice's or
// block's next text. It is sent as soon as it cannot become a placeholder,
// or when the choice finishes (`finish_reason` set: added to that chunk's
// `delta.content`), the block stops (a text delta event is sent before
// "content_block_stop"), the message ends ("message_delta",
// "message_stop", "error", OpenAI "[DONE]": text deltas sent before it) or
// finish() is called. Nothing else is delayed or rewritten: events without
// changes are passed on as they are, and in a changed event only the bytes
// of the text string change.
class StreamRestorer {
 public:
  StreamRestorer(std::shared_ptr<const RedactionMap> map, bool anthropic);

  struct Output {
    // What to send in place of the event; empty when the event goes on
    // unchanged.
    std::optional<std::string> bytes;
    std::uint64_t restored = 0;
  };

  // `event`: the bytes of one complete SSE event, its blank-line separator
  // included (as split off by the frame parser).
  Output restore_event(std::string_view event);

  // The events still owed at the end of the stream: held-back fragments
  // that no later event flushed. Empty in a well-formed stream.
  std::string finish();

  // True when some fragment is held back.
  bool holding() const { return !pending_.empty(); }

 private:
  struct Pending {
    std::int64_t key;
    std::string fragment;
  };
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };

  std::string* pending_for(std::int64_t key);
  void set_pending(std::int64_t key, std::string fragment);
  std::optional<std::string> take_pending(std::int64_t key);
  std::optional<std::string> feed(std::int64_t key, std::string_view raw, bool final, std::uint64_t& count);
  bool process_openai(std::string_view event, std::size_t payload_begin, std::string_view payload,
                      std::vector<Edit>& edits, std::string& before, std::uint64_t& count);
  bool process_anthropic(std::string_view event, std::size_t payload_begin, std::string_view payload,
                         std::vector<Edit>& edits, std::string& before, std::uint64_t& count);
  void flush_all(std::string& out);
  void flush_anthropic_block(std::int64_t key, const std::string& fragment, std::string& out);

  std::shared_ptr<const RedactionMap> map_;
  bool anthropic_;
  std::vector<Pending> pending_;
  // OpenAI: the last chunk that left a fragment pending; the members of a
  // chunk sent to flush fragments without a chunk of their own are copied
  // from it.
  std::string openai_template_;
};

}  // namespace zentu::guardrail::redaction_map
