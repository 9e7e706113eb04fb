#include "optimizer/classifier.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include <oniguruma.h>

#include "util/unicode.hpp"

namespace zentu::optimizer::classifier {

namespace {

constexpr std::string_view kTrivial = R"((?i)\b(fix\s+typo|lint|format|cleanup|add\s+comment|json|syntax\s+error)\b)";
constexpr std::string_view kReasoning =
    R"((?i)\b(step[\s-]by[\s-]step|think\s+(through|about|carefully)|reason\s+(through|about)|analyze\s+in\s+detail|break\s+(it\s+)?down|deep\s+dive|comprehensive\s+(analysis|review|plan)|architect|design\s+pattern|trade[\s-]off|pros\s+and\s+cons)\b)";

// Every match of kTrivial holds one of these words, every match of
// kReasoning one of those; in ASCII text (where case folding stays within
// ASCII letters) a text holding none of them, in any case, cannot match.
constexpr std::string_view kTrivialWords[] = {"fix", "lint", "format", "cleanup", "add", "json", "syntax"};
constexpr std::string_view kReasoningWords[] = {"step",          "think",     "reason", "analyze", "break", "deep",
                                                "comprehensive", "architect", "design", "trade",   "pros"};

// One compiled expression (Oniguruma, UTF-8: \b, \s and \S are Unicode),
// and the words without which it cannot match ASCII text.
class Pattern {
 public:
  Pattern(std::string_view source, std::span<const std::string_view> words) : words_(words) {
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
  // `lower`: the text in ASCII lower case when it is all ASCII, else none.
  bool matches(std::string_view text, const std::optional<std::string>& lower) const {
    if (lower && std::none_of(words_.begin(), words_.end(),
                              [&](std::string_view w) { return lower->find(w) != std::string::npos; }))
      return false;
    return find(text).first != std::string_view::npos;
  }

 private:
  regex_t* re_ = nullptr;
  std::span<const std::string_view> words_;
};

struct Patterns {
  Pattern trivial{kTrivial, kTrivialWords};
  Pattern reasoning{kReasoning, kReasoningWords};
};

std::optional<std::string> ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Patterns& patterns() {
  static const Patterns* p = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    return new Patterns();
  }();
  return *p;
}

// Each "```" up to the next "```", leftmost first, not overlapping.
std::string without_blocks(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (;;) {
    const std::size_t open = text.find("```", copied);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("```", open + 3);
    if (close == std::string_view::npos) break;  // no later opening finds one either
    out.append(text.substr(copied, open - copied));
    copied = close + 3;
  }
  out.append(text.substr(copied));
  return out;
}

// Each "`", one or more other characters and the next "`", leftmost first.
std::string without_inline_code(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = text.find('`', from);
    if (open == std::string_view::npos || open + 1 >= text.size()) break;
    if (text[open + 1] == '`') {  // nothing between: this one opens nothing
      from = open + 1;
      continue;
    }
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(copied, open - copied));
    copied = from = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string strip_code(std::string_view prompt) { return without_inline_code(without_blocks(prompt)); }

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
  if (may_hold_code) stripped_full = strip_code(prompt);
  const std::string_view stripped = util::unicode::trim(may_hold_code ? std::string_view(stripped_full) : prompt);
  const std::size_t len = stripped.size();

  if (len > 3000 || (has_tools && message_count >= 10)) return ComplexityTier::Complex;
  const std::optional<std::string> lower = ascii_lower(stripped);
  if (p.reasoning.matches(stripped, lower)) return ComplexityTier::Complex;
  if (len < 150 && p.trivial.matches(stripped, lower)) return ComplexityTier::Nano;
  // Both patterns only match non-empty text, so code was found exactly when
  // stripping removed something.
  const bool has_code = may_hold_code && stripped_full.size() != prompt.size();
  if (!has_code && !has_tools && len < 600) return ComplexityTier::Micro;
  return ComplexityTier::Standard;
}

}  // namespace zentu::optimizer::classifier
