#include <yaml.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "yaml/yaml.hpp"

namespace zentu::yaml {

std::string Error::to_string() const {
  if (mark.line == 0) return message;
  return message + " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

namespace {

// Reading runs in two passes. The first takes libyaml's events into a flat
// list, checks anchors and aliases and adds up what alias expansion will
// produce, so every limit is checked before anything is copied. The second
// builds the tree from the list, replaying an anchored node's events where an
// alias stands.

struct Event {
  enum class Type : std::uint8_t { DocumentStart, Scalar, SequenceStart, MappingStart, End, Alias };
  Type type = Type::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  bool anchored = false;
  Mark mark;
  std::string tag{};
  std::string text{};
  std::size_t target = 0;  // Alias: the event where the anchored node starts
};

// What a node adds to the tree once aliases inside it are expanded.
struct Extent {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;  // nested collections, itself included
};

struct Anchor {
  std::size_t start = 0;
  Extent extent;
  bool complete = false;
};

struct Open {
  std::size_t start = 0;
  std::string anchor;  // empty when the collection has none
  Extent extent;
};

Mark mark_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

// The position of a byte offset, for reader errors that carry only that.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

class EventReader {
 public:
  EventReader(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {
    yaml_parser_initialize(&parser_);
    // libyaml refuses a null pointer, which an empty string_view may hold.
    const char* data = text.data() ? text.data() : "";
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventReader() { yaml_parser_delete(&parser_); }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads events up to the end of the stream, or up to the start of
  // document number `stop_at_document` (counted from 1; 0 reads all).
  util::Result<std::vector<Event>, Error> read(std::size_t stop_at_document) {
    std::size_t documents = 0;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) return util::unexpected(parser_error());
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&ev, yaml_event_delete);
      switch (ev.type) {
        case YAML_STREAM_END_EVENT: return std::move(events_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents == stop_at_document)
            return util::unexpected(Error{std::string(kMoreThanOneDocument), mark_of(ev.start_mark)});
          // Anchors do not reach across documents.
          anchors_.clear();
          push({.type = Event::Type::DocumentStart, .mark = mark_of(ev.start_mark)});
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.data.scalar;
          Event e{.type = Event::Type::Scalar,
                  .style = style_of(s.style),
                  .anchored = s.anchor != nullptr,
                  .mark = mark_of(ev.start_mark),
                  .tag = text_of(s.tag),
                  .text = std::string(reinterpret_cast<const char*>(s.value), s.length)};
          const Extent extent{1, e.text.size(), 0};
          if (auto err = count(extent, e.mark)) return util::unexpected(*err);
          merge_into_parent(extent);
          if (s.anchor) anchors_[text_of(s.anchor)] = Anchor{events_.size(), extent, true};
          push(std::move(e));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
          const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
          const Mark mark = mark_of(ev.start_mark);
          if (open_.size() + 1 > limits_.max_depth) return util::unexpected(Error{std::string(kTooDeep), mark});
          if (auto err = count({1, 0, 0}, mark)) return util::unexpected(*err);
          Open o{events_.size(), text_of(anchor), {1, 0, 1}};
          // An alias inside the node it names would copy itself forever.
          if (!o.anchor.empty()) anchors_[o.anchor] = Anchor{o.start, {}, false};
          open_.push_back(std::move(o));
          push({.type = seq ? Event::Type::SequenceStart : Event::Type::MappingStart,
                .anchored = anchor != nullptr,
                .mark = mark,
                .tag = text_of(tag)});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Open o = std::move(open_.back());
          open_.pop_back();
          if (!o.anchor.empty()) anchors_[o.anchor] = Anchor{o.start, o.extent, true};
          merge_into_parent(o.extent);
          push({.type = Event::Type::End, .mark = mark_of(ev.start_mark)});
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name = text_of(ev.data.alias.anchor);
          const Mark mark = mark_of(ev.start_mark);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return util::unexpected(Error{"unknown anchor `" + name + "`", mark});
          if (!it->second.complete)
            return util::unexpected(Error{"alias `*" + name + "` refers to the node that contains it", mark});
          const Extent extent = it->second.extent;
          if (open_.size() + extent.height > limits_.max_depth)
            return util::unexpected(Error{std::string(kTooDeep), mark});
          if (auto err = count(extent, mark)) return util::unexpected(*err);
          merge_into_parent(extent);
          push({.type = Event::Type::Alias, .mark = mark, .target = it->second.start});
          break;
        }
        default:  // stream start, document end
          break;
      }
    }
  }

 private:
  void push(Event e) { events_.push_back(std::move(e)); }

  // Counts a new node, or an alias copy, into the totals.
  std::optional<Error> count(const Extent& e, Mark mark) {
    nodes_ += e.nodes;
    bytes_ += e.bytes;
    if (nodes_ > limits_.max_nodes)
      return Error{"too many nodes (more than " + std::to_string(limits_.max_nodes) + ")", mark};
    if (bytes_ > limits_.max_scalar_bytes)
      return Error{"too much scalar text (more than " + std::to_string(limits_.max_scalar_bytes) + " bytes)", mark};
    return std::nullopt;
  }

  // Adds a finished child (scalar, alias copy or collection) to the
  // collection that holds it.
  void merge_into_parent(const Extent& child) {
    if (open_.empty()) return;
    Extent& p = open_.back().extent;
    p.nodes += child.nodes;
    p.bytes += child.bytes;
    p.height = std::max(p.height, child.height + 1);
  }

  Error parser_error() const {
    std::string message = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.context) message += std::string(" ") + parser_.context;
    if (parser_.error == YAML_READER_ERROR) return {message, mark_at_offset(text_, parser_.problem_offset)};
    return {message, mark_of(parser_.problem_mark)};
  }

  std::string_view text_;
  Limits limits_;
  yaml_parser_t parser_;
  std::vector<Event> events_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

// Builds the node that starts at events[i]; leaves i after its last event.
Node build(const std::vector<Event>& events, std::size_t& i) {
  const Event& e = events[i++];
  Node n;
  n.anchored = e.anchored;
  n.start = e.mark;
  n.tag = e.tag;
  switch (e.type) {
    case Event::Type::Scalar:
      n.style = e.style;
      n.text = e.text;
      break;
    case Event::Type::Alias: {
      std::size_t j = e.target;
      n = build(events, j);
      n.alias = true;
      n.start = e.mark;
      break;
    }
    case Event::Type::SequenceStart:
      n.kind = NodeKind::Sequence;
      while (events[i].type != Event::Type::End) n.items.push_back(build(events, i));
      ++i;
      break;
    case Event::Type::MappingStart:
      n.kind = NodeKind::Mapping;
      while (events[i].type != Event::Type::End) {
        Node key = build(events, i);
        Node value = build(events, i);
        n.entries.push_back({std::move(key), std::move(value)});
      }
      ++i;
      break;
    default: break;
  }
  return n;
}

util::Result<std::vector<Node>, Error> read(std::string_view text, const Limits& limits, std::size_t stop_at) {
  EventReader reader(text, limits);
  auto events = reader.read(stop_at);
  if (!events) return util::unexpected(events.error());
  std::vector<Node> docs;
  const auto& ev = *events;
  for (std::size_t i = 0; i < ev.size();) {
    // Each document holds exactly one root node after its start.
    ++i;
    docs.push_back(build(ev, i));
  }
  return docs;
}

}  // namespace

util::Result<std::vector<Node>, Error> parse_stream(std::string_view text, const Limits& limits) {
  return read(text, limits, 0);
}

util::Result<Node, Error> parse_document(std::string_view text, const Limits& limits) {
  auto docs = read(text, limits, 2);
  if (!docs) return util::unexpected(docs.error());
  if (docs->empty()) return util::unexpected(Error{std::string(kEmptyStream), {}});
  return std::move(docs->front());
}

}  // namespace zentu::yaml
