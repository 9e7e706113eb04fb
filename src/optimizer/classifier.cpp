#include "optimizer/classifier.hpp"

#include <mutex>
#include <string>

#include <oniguruma.h>

#include "util/unicode.hpp"

namespace zentu::optimizer::classifier {

namespace {

constexpr std::string_view kTrivial = R"((?i)\b(fix\s+typo|lint|format|cleanup|add\s+comment|json|syntax\s+error)\b)";
constexpr std::string_view kReasoning =
    R"((?i)\b(step[\s-]by[\s-]step|think\s+(through|about|carefully)|reason\s+(through|about)|analyze\s+in\s+detail|break\s+(it\s+)?down|deep\s+dive|comprehensive\s+(analysis|review|plan)|architect|design\s+pattern|trade[\s-]off|pros\s+and\s+cons)\b)";
constexpr std::string_view kCodeBlock = R"(```[\s\S]*?```)";
constexpr std::string_view kInlineCode = R"(`[^`]+`)";

// One compiled expression (Oniguruma, UTF-8: \b, \s and \S are Unicode).
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
    if (onig_new(&re_, begin, begin + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA,
                 &info) != ONIG_NORMAL)
      re_ = nullptr;
  }
  ~Pattern() {
    if (re_) onig_free(re_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or after `from`: [begin, end), or begin == npos.
  std::pair<std::size_t, std::size_t> find(std::string_view text, std::size_t from = 0) const {
    constexpr auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
    if (!re_ || from > text.size()) return none;
    OnigRegion region;
    onig_region_init(&region);
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    int r = onig_search(re_, start, end, start + from, end, &region, ONIG_OPTION_NONE);
    std::pair<std::size_t, std::size_t> out = none;
    if (r >= 0) out = {static_cast<std::size_t>(region.beg[0]), static_cast<std::size_t>(region.end[0])};
    onig_region_free(&region, 0);
    return out;
  }
  bool matches(std::string_view text) const { return find(text).first != std::string_view::npos; }

  // `text` with every match removed (leftmost-first, non-overlapping).
  std::string remove_all(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto [b, e] = find(text, pos);
      if (b == std::string_view::npos) break;
      out.append(text.substr(pos, b - pos));
      if (e == b) {
        // An empty match cannot occur with these patterns; step on anyway.
        if (b < text.size()) out.push_back(text[b]);
        pos = b + 1;
      } else {
        pos = e;
      }
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
  }

 private:
  regex_t* re_ = nullptr;
};

struct Patterns {
  Pattern trivial{kTrivial};
  Pattern reasoning{kReasoning};
  Pattern code_block{kCodeBlock};
  Pattern inline_code{kInlineCode};
};

const Patterns& patterns() {
  static const Patterns* p = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    return new Patterns();
  }();
  return *p;
}

}  // namespace

ComplexityTier classify_complexity(std::string_view prompt, std::size_t message_count, bool has_tools) {
  const Patterns& p = patterns();
  // Invalid UTF-8 cannot be searched safely; such text is judged without
  // stripping or keywords.
  if (!util::unicode::is_valid_utf8(prompt)) {
    if (prompt.size() > 3000 || (has_tools && message_count >= 10)) return ComplexityTier::Complex;
    return !has_tools && prompt.size() < 600 ? ComplexityTier::Micro : ComplexityTier::Standard;
  }
  // Both code patterns start with a backtick: without one there is nothing
  // to strip and no code to find.
  const bool may_hold_code = prompt.find('`') != std::string_view::npos;
  std::string stripped_full;
  if (may_hold_code) stripped_full = p.inline_code.remove_all(p.code_block.remove_all(prompt));
  const std::string_view stripped = util::unicode::trim(may_hold_code ? std::string_view(stripped_full) : prompt);
  const std::size_t len = stripped.size();

  if (len > 3000 || (has_tools && message_count >= 10) || p.reasoning.matches(stripped))
    return ComplexityTier::Complex;
  if (len < 150 && p.trivial.matches(stripped)) return ComplexityTier::Nano;
  // Both patterns only match non-empty text, so code was found exactly when
  // stripping removed something.
  const bool has_code = may_hold_code && stripped_full.size() != prompt.size();
  if (!has_code && !has_tools && len < 600) return ComplexityTier::Micro;
  return ComplexityTier::Standard;
}

}  // namespace zentu::optimizer::classifier
