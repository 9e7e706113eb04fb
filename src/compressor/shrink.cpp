#include "compressor/shrink.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "compressor/ast.hpp"
#include "json/json.hpp"
#include "util/unicode.hpp"

namespace zentu::compressor::shrink {

namespace {

// Cuts Unicode white space from the end.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
    std::size_t p = start;
    const char32_t cp = util::unicode::decode_next(s, p);
    if (p != s.size() || !util::unicode::is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string line_pass(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool first = true;
  bool prev_empty = false;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t nl = in.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? in.substr(pos) : in.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? in.size() : nl + 1;
    line = trim_end(line);  // takes a "\r" before the line break with it
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
      prev_empty = false;
    } else {
      if (first || !prev_empty) out.push_back('\n');
      prev_empty = true;
    }
    first = false;
  }
  if (!out.empty() && out.back() == '\n' && in.back() != '\n') out.pop_back();
  return out;
}

std::optional<Fence> fence_at(std::string_view in, std::size_t at, std::string_view name) {
  std::size_t pos = at + 3 + name.size();
  std::size_t last_nl = std::string_view::npos, prev_nl = std::string_view::npos;
  while (pos < in.size()) {
    std::size_t next = pos;
    const char32_t cp = util::unicode::decode_next(in, next);
    if (!util::unicode::is_white_space(cp)) break;  // an ill-formed sequence (U+FFFD) is none either
    if (cp == '\n') {
      prev_nl = last_nl;
      last_nl = pos;
    }
    pos = next;
  }
  if (last_nl == std::string_view::npos) return std::nullopt;
  const std::size_t close = in.find("\n```", last_nl + 1);
  if (close != std::string_view::npos) {
    const std::string_view body = in.substr(last_nl + 1, close - last_nl - 1);
    if (util::unicode::is_valid_utf8(body)) return Fence{at, close + 4, name, body};
  }
  // The white space's own last line break may be the closing fence's, with
  // the body between the line break before it and that one.
  if (prev_nl != std::string_view::npos && last_nl + 1 == pos && in.substr(pos, 3) == "```")
    return Fence{at, last_nl + 4, name, in.substr(prev_nl + 1, last_nl - prev_nl - 1)};
  return std::nullopt;
}

// Replaces every fenced block with one of `names`, left to right, by what
// `replace` appends to the output; `replace` returns false to keep the block
// as it was.
template <typename F>
std::string replace_fences(std::string_view in, std::span<const std::string_view> names, F&& replace) {
  std::string out;
  std::size_t copied = 0;
  bool matched = false;
  for (auto f = next_fence(in, 0, names); f; f = next_fence(in, f->end, names)) {
    if (!matched) out.reserve(in.size());
    matched = true;
    out.append(in.substr(copied, f->start - copied));
    if (!replace(*f, out)) out.append(in.substr(f->start, f->end - f->start));
    copied = f->end;
  }
  if (!matched) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

constexpr std::string_view kJsonFence[] = {"json"};
constexpr std::string_view kCodeFences[] = {"rust", "python"};

bool has_json_block(std::string_view in) { return in.find("```json") != std::string_view::npos; }

bool has_code_block(std::string_view in) {
  return in.find("```rust") != std::string_view::npos || in.find("```python") != std::string_view::npos;
}

std::string json_pass(std::string_view in) {
  return replace_fences(in, kJsonFence, [](const Fence& f, std::string& out) {
    auto value = json::parse(f.body);
    if (!value) return false;
    out.append("```json\n");
    json::write_compact(*value, out);
    out.append("\n```");
    return true;
  });
}

std::string code_pass(std::string_view in) {
  return replace_fences(in, kCodeFences, [](const Fence& f, std::string& out) {
    out.append("```");
    out.append(f.name);
    out.push_back('\n');
    ast::prune_code_block_into(f.name, f.body, out);
    out.append("\n```");
    return true;
  });
}

}  // namespace

std::optional<Fence> next_fence(std::string_view in, std::size_t from, std::span<const std::string_view> names) {
  for (std::size_t at = in.find("```", from); at != std::string_view::npos; at = in.find("```", at + 1)) {
    const std::string_view rest = in.substr(at + 3);
    for (std::string_view name : names)
      if (rest.starts_with(name))
        if (auto f = fence_at(in, at, name)) return f;
  }
  return std::nullopt;
}

std::string shrink_text(std::string_view text) {
  if (text.empty()) return {};
  // The block passes run only where their fence occurs: most texts have
  // none, and each pass would otherwise copy the text unchanged.
  std::string s = line_pass(text);
  if (has_json_block(s)) s = json_pass(s);
  if (has_code_block(s)) s = code_pass(s);
  return s;
}

}  // namespace zentu::compressor::shrink
