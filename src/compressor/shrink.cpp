#include "compressor/shrink.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "compressor/ast.hpp"
#include "json/json.hpp"
#include "util/unicode.hpp"

namespace zentu::compressor::shrink {

namespace {

// Unicode White_Space written out: RE2's \s is ASCII only.
#define ZENTU_WS R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

const RE2& compile_or_die(const RE2& re) {
  if (!re.ok()) {
    std::fprintf(stderr, "fixed pattern does not compile: %s\n", re.error().c_str());
    std::abort();
  }
  return re;
}

const RE2& json_block_re() {
  static const RE2 re("```json" ZENTU_WS R"(*\n([\s\S]*?)\n```)");
  static const RE2& checked = compile_or_die(re);
  return checked;
}

const RE2& code_block_re() {
  static const RE2 re("```(rust|python)" ZENTU_WS R"(*\n([\s\S]*?)\n```)");
  static const RE2& checked = compile_or_die(re);
  return checked;
}

#undef ZENTU_WS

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

// Replaces every match of `re` in `in`, left to right, by what `replace`
// appends to the output; `replace` returns false to keep the match as it was.
template <int N, typename F>
std::string replace_all(const RE2& re, std::string_view in, F&& replace) {
  re2::StringPiece groups[N + 1];
  std::string out;
  std::size_t pos = 0;   // next byte to search from
  std::size_t copied = 0;
  bool matched = false;
  while (pos <= in.size() &&
         re.Match(re2::StringPiece(in.data(), in.size()), pos, in.size(), RE2::UNANCHORED, groups, N + 1)) {
    if (!matched) out.reserve(in.size());
    matched = true;
    const std::size_t mstart = static_cast<std::size_t>(groups[0].data() - in.data());
    const std::size_t mend = mstart + groups[0].size();
    out.append(in.substr(copied, mstart - copied));
    std::string_view g[N + 1];
    for (int i = 0; i <= N; ++i) g[i] = std::string_view(groups[i].data(), groups[i].size());
    if (!replace(g, out)) out.append(g[0]);
    copied = mend;
    pos = mend > mstart ? mend : mend + 1;  // the patterns never match empty; guard anyway
  }
  if (!matched) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

bool has_json_block(std::string_view in) { return in.find("```json") != std::string_view::npos; }

bool has_code_block(std::string_view in) {
  return in.find("```rust") != std::string_view::npos || in.find("```python") != std::string_view::npos;
}

std::string json_pass(std::string_view in) {
  return replace_all<1>(json_block_re(), in, [](const std::string_view* g, std::string& out) {
    auto value = json::parse(g[1]);
    if (!value) return false;
    out.append("```json\n");
    json::write_compact(*value, out);
    out.append("\n```");
    return true;
  });
}

std::string code_pass(std::string_view in) {
  return replace_all<2>(code_block_re(), in, [](const std::string_view* g, std::string& out) {
    out.append("```");
    out.append(g[1]);
    out.push_back('\n');
    ast::prune_code_block_into(g[1], g[2], out);
    out.append("\n```");
    return true;
  });
}

}  // namespace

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
