#include "sse/frame.hpp"

#include <algorithm>
#include <cstring>

#include "util/unicode.hpp"

namespace zentu::sse::frame {

namespace {

constexpr std::string_view kData = "data: ";
constexpr std::string_view kEvent = "event: ";

// Where the first event in `s` ends (one past its separator), or npos.
// The search starts at `from`: no separator begins before it.
std::size_t event_end(std::string_view s, std::size_t from) {
  const char* base = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    // Both separators ("\n\n" and "\r\n\r\n") hold a "\n" followed by the
    // rest of the separator, so only line feeds are searched for: searching
    // for "\r" too would scan to the end of an LF-only buffer on every line.
    const void* nl = std::memchr(base + i, '\n', n - i);
    if (nl == nullptr) return std::string_view::npos;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    if (p > 0 && base[p - 1] == '\r' && p + 2 < n && base[p + 1] == '\r' && base[p + 2] == '\n') return p + 3;
    if (p + 1 < n && base[p + 1] == '\n') return p + 2;
    i = p + 1;
  }
  return std::string_view::npos;
}

// Where a search that found nothing in `n` bytes resumes once more arrive: a
// line feed among the last two bytes may still become part of a separator,
// everything before them has been ruled out.
std::size_t resume_point(std::size_t n) { return n > 2 ? n - 2 : 0; }

}  // namespace

bool Frame::is_openai_done() const {
  for (const auto& line : lines) {
    if (line.size() < kData.size() || std::string_view(line).substr(0, kData.size()) != kData) continue;
    return line == "data: [DONE]";
  }
  return false;
}

bool Frame::is_anthropic_complete() const {
  for (const auto& line : lines) {
    if (line.size() < kEvent.size() || std::string_view(line).substr(0, kEvent.size()) != kEvent) continue;
    std::string_view rest = std::string_view(line).substr(kEvent.size());
    return util::unicode::is_valid_utf8(rest) && rest == "message_stop";
  }
  return false;
}

void Frame::append_bytes(std::string& out) const {
  for (const auto& line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  out.push_back('\n');
}

std::string Frame::to_bytes() const {
  std::size_t n = 1;
  for (const auto& line : lines) n += line.size() + 1;
  std::string out;
  out.reserve(n);
  append_bytes(out);
  return out;
}

SseFrameParser::SseFrameParser() { buf_.reserve(kInitialCapacity); }

void SseFrameParser::push(std::string_view bytes) {
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> SseFrameParser::next_frame() {
  std::string_view rest(buf_.data() + start_, buf_.size() - start_);
  std::size_t end = event_end(rest, scanned_);
  if (end == std::string_view::npos) {
    scanned_ = resume_point(rest.size());
    return std::nullopt;
  }
  std::string out(rest.substr(0, end));
  start_ += end;
  scanned_ = 0;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return out;
}

std::optional<std::string> SseFrameParser::drain_remaining() {
  if (buffered() == 0) return std::nullopt;
  std::string out = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  scanned_ = 0;
  return out;
}

Frame parse_frame_bytes(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == "\r\n\r\n") {
    bytes.remove_suffix(4);
  } else if (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\n\n") {
    bytes.remove_suffix(2);
  }
  Frame f;
  // One line per line feed at most: a large event is not copied again as
  // the list grows.
  f.lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', pos);
    std::string_view piece = bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) f.lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return f;
}

}  // namespace zentu::sse::frame
