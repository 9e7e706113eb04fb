#include "policy/glob.hpp"

#include <re2/re2.h>

#include <cstdio>

#include "util/unicode.hpp"

namespace zentu::policy {

namespace {

// Translates a glob into an RE2 pattern (UTF-8 mode; `\C` is one byte, so
// `*` and `?` match any bytes, valid UTF-8 or not).
class Translator {
 public:
  // The glob must be valid UTF-8.
  explicit Translator(std::string_view glob) : g_(glob) {}

  // The pattern, or the reason the glob is refused.
  util::Result<std::string, std::string> run() {
    while (i_ < g_.size()) {
      const char c = g_[i_];
      switch (c) {
        case '\\':
          if (i_ + 1 == g_.size()) return util::unexpected(std::string("dangling '\\'"));
          ++i_;
          literal();
          break;
        case '?':
          ++i_;
          token(R"(\C)");
          break;
        case '*': stars(); break;
        case '[':
          if (auto r = char_class(); !r) return util::unexpected(r.error());
          break;
        case '{':
          if (in_alternates_) return util::unexpected(std::string("nested alternate groups are not allowed"));
          ++i_;
          out_ += "(?:";
          in_alternates_ = true;
          begin_sequence();
          break;
        case ',':
          if (!in_alternates_) {
            literal();
            break;
          }
          ++i_;
          out_ += '|';
          begin_sequence();
          break;
        case '}':
          if (!in_alternates_) return util::unexpected(std::string("unopened alternate group; missing '{'"));
          ++i_;
          out_ += ')';
          in_alternates_ = false;
          sequence_empty_ = false;
          slash_at_ = std::string::npos;
          break;
        default: literal();
      }
    }
    if (in_alternates_) return util::unexpected(std::string("unclosed alternate group; missing '}'"));
    return std::move(out_);
  }

 private:
  // A new sequence starts at the glob's start and at each alternative.
  void begin_sequence() {
    sequence_empty_ = true;
    slash_at_ = std::string::npos;
  }

  // Appends a token that is not a literal "/".
  void token(std::string_view pattern) {
    out_ += pattern;
    sequence_empty_ = false;
    slash_at_ = std::string::npos;
  }

  // The character at i_ as a literal (a whole UTF-8 sequence).
  void literal() {
    std::size_t pos = i_;
    util::unicode::decode_next(g_, pos);
    const std::string_view ch = g_.substr(i_, pos - i_);
    i_ = pos;
    if (ch == "/") {
      slash_at_ = out_.size();
      out_ += '/';
      sequence_empty_ = false;
      return;
    }
    token(RE2::QuoteMeta(ch));
  }

  // A run of stars: `*`, or `**` with its directory forms.
  void stars() {
    std::size_t run = 0;
    while (i_ + run < g_.size() && g_[i_ + run] == '*') ++run;
    const std::size_t next = i_ + run;
    i_ = next;
    if (run == 1) {
      token(R"(\C*)");
      return;
    }
    const bool slash_next = next < g_.size() && g_[next] == '/';
    if (sequence_empty_ && slash_next) {
      ++i_;  // "**/" at the start: any leading directories, or none
      token(R"((?:/?|\C*/))");
      skip_repeated_globstars();
      return;
    }
    if (slash_at_ != std::string::npos && slash_next) {
      out_.resize(slash_at_);  // "/**/": one "/" or directories between two
      ++i_;
      token(R"((?:/|/\C*/))");
      skip_repeated_globstars();
      return;
    }
    // "**" alone, "/**" at the end ("/" then anything) and "**" beside other
    // characters all match any run.
    token(R"(\C*)");
  }

  // "**/**/" matches like "**/": further "**/" components add nothing.
  void skip_repeated_globstars() {
    while (g_.substr(i_, 3) == "**/") i_ += 3;
  }

  // One member of a class: a character, or an escaped one.
  util::Result<char32_t, std::string> class_member() {
    if (g_[i_] == '\\') {
      ++i_;
      if (i_ == g_.size()) return util::unexpected(std::string("unclosed character class; missing ']'"));
    }
    return util::unicode::decode_next(g_, i_);
  }

  static void append_code_point(char32_t cp, std::string& out) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
    out += buf;
  }

  static std::string shown(char32_t cp) {
    std::string s;
    util::unicode::append_utf8(s, cp);
    return s;
  }

  util::Result<void, std::string> char_class() {
    ++i_;  // '['
    std::string pattern = "[";
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      pattern += '^';
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (i_ >= g_.size()) return util::unexpected(std::string("unclosed character class; missing ']'"));
      if (g_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      auto lo = class_member();
      if (!lo) return util::unexpected(lo.error());
      char32_t hi = *lo;
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        ++i_;
        auto end = class_member();
        if (!end) return util::unexpected(end.error());
        hi = *end;
        if (hi < *lo) return util::unexpected("invalid range; '" + shown(*lo) + "' > '" + shown(hi) + "'");
      }
      append_code_point(*lo, pattern);
      if (hi != *lo) {
        pattern += '-';
        append_code_point(hi, pattern);
      }
    }
    pattern += ']';
    token(pattern);
    return {};
  }

  std::string_view g_;
  std::size_t i_ = 0;
  std::string out_;
  bool in_alternates_ = false;
  bool sequence_empty_ = true;
  // Where the last token, when it is a literal "/", stands in out_.
  std::size_t slash_at_ = std::string::npos;
};

}  // namespace

util::Result<Glob, std::string> Glob::compile(std::string_view glob) {
  auto fail = [&](std::string_view reason) {
    return util::unexpected("error parsing glob '" + std::string(glob) + "': " + std::string(reason));
  };
  // Matching time grows with the glob times the text once the matcher's
  // memory is spent: a few thousand stars against a long path take tens of
  // seconds, and policy files are agent-writable.
  if (glob.size() > kMaxGlobBytes) return fail("glob is longer than " + std::to_string(kMaxGlobBytes) + " bytes");
  if (!util::unicode::is_valid_utf8(glob)) return fail("invalid UTF-8");
  auto pattern = Translator(glob).run();
  if (!pattern) return fail(pattern.error());
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*pattern, options);
  if (!re->ok()) return fail(re->error());
  Glob g;
  g.source_ = std::string(glob);
  g.re_ = std::move(re);
  return g;
}

bool Glob::matches(std::string_view text) const { return RE2::FullMatch(text, *re_); }

util::Result<std::optional<Glob>, std::string> compile_glob(const std::optional<std::string>& glob,
                                                            std::string_view rule_id) {
  if (!glob) return std::optional<Glob>();
  auto g = Glob::compile(*glob);
  if (!g) return util::unexpected("rule '" + std::string(rule_id) + "': invalid glob '" + *glob + "': " + g.error());
  return std::optional<Glob>(std::move(*g));
}

}  // namespace zentu::policy
