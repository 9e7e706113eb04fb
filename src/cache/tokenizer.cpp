/*
 * Turns text into token ids by the rules of a tokenizer.json document. Tokenizer::from_json checks
 * the JSON, fills an Impl with steps, tables and compiled patterns, and hands out a const
 * Tokenizer. encode then cuts added tokens out of the raw text and runs the stretches between them
 * through normalize, pre_tokenize and word_piece, in that order. Truncation, special tokens and
 * padding follow once the ids of the whole text are known. Errors travel as Result strings, and
 * encode only reads the Impl.
 */
#include "cache/tokenizer.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "json/json.hpp"
#include "util/unicode.hpp"

namespace zentu::cache::tokenizer {

namespace {

#include "cache/tokenizer_nfd.inc"

namespace uni = util::unicode;

// ---- Oniguruma ---------------------------------------------------------

class Regex {
 public:
  // Compiles a pattern for UTF-8 text and returns either an owning Regex or Oniguruma's message.
  // The library is set up on the first call; call_once makes concurrent first calls wait until
  // that is done.
  static util::Result<std::unique_ptr<Regex>, std::string> compile(std::string_view pattern) {
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    // The constructor is private, which rules out make_unique here.
    auto r = std::unique_ptr<Regex>(new Regex());
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc =
        onig_new(&r->re_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(msg, rc, &info);
      // Leaves ~Regex nothing to free when r goes out of scope on this error path.
      r->re_ = nullptr;
      return util::unexpected("tokenizer: bad pattern: " + std::string(reinterpret_cast<char*>(msg)));
    }
    return r;
  }
  ~Regex() {
    if (re_) onig_free(re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Calls f(begin, end, group) for every non-overlapping match, where group
  // is the first capture group that took part (0 when none did). Text must
  // be valid UTF-8.
  template <typename F>
  util::Result<void, std::string> for_each_match(std::string_view s, F&& f) const {
    // One region serves all searches and is freed once after the loop, so the loop leaves by break
    // and not by return.
    OnigRegion* region = onig_region_new();
    const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = start + s.size();
    std::size_t pos = 0;
    util::Result<void, std::string> result{};
    while (pos <= s.size()) {
      // The subject still begins at start while only the search position moves. Offsets in region
      // therefore count from the beginning of s and can be used on it directly.
      int at = onig_search(re_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
      if (at == ONIG_MISMATCH) break;
      if (at < 0) {
        result = util::unexpected(std::string("tokenizer: pattern search failed"));
        break;
      }
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      int group = 0;
      for (int g = 1; g < region->num_regs; ++g)
        if (region->beg[g] >= 0) {
          group = g;
          break;
        }
      // Empty matches are not reported, so callbacks can rely on b < e.
      if (e > b) f(b, e, group);
      if (e > pos) {
        pos = e;
      } else {
        // An empty match: step over one character.
        std::size_t next = pos;
        // Nothing is left to step over at the end of the text; without this exit an empty match
        // there would repeat forever.
        if (next >= s.size()) break;
        uni::decode_next(s, next);
        pos = next;
      }
      onig_region_clear(region);
    }
    onig_region_free(region, 1);
    return result;
  }

 private:
  Regex() = default;
  regex_t* re_ = nullptr;
};

// ---- normalization steps -----------------------------------------------

enum class NormStep { CleanText, ChineseChars, Nfd, StripAccents, Lowercase };

// Covers CJK ideograph blocks only. Hiragana, Katakana and Hangul syllables lie outside these
// ranges, so normalize puts no spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Appends the canonical decomposition of c, or c itself when it has none. Table entries are
// written out as they are, with no second lookup, so they must already be fully decomposed.
void append_nfd(std::string& out, char32_t c) {
  // Hangul syllables decompose by rule into their jamo.
  constexpr char32_t SBase = 0xAC00, LBase = 0x1100, VBase = 0x1161, TBase = 0x11A7;
  constexpr char32_t TCount = 28, NCount = 588, SCount = 11172;
  if (c >= SBase && c < SBase + SCount) {
    // Example: U+D55C gives s = 10588. 10588 / 588 = 18 makes the lead U+1112, the remainder 4 /
    // 28 = 0 makes the vowel U+1161, and 10588 % 28 = 4 makes the tail U+11AB. A remainder of 0 in
    // the last step means the syllable has no tail.
    const char32_t s = c - SBase;
    uni::append_utf8(out, LBase + s / NCount);
    uni::append_utf8(out, VBase + (s % NCount) / TCount);
    if (s % TCount != 0) uni::append_utf8(out, TBase + s % TCount);
    return;
  }
  // The binary search needs kNfdKeys in ascending order. The characters for key i lie in kNfdData
  // from kNfdStart[i] up to kNfdStart[i + 1], so kNfdStart must have one entry more than there are
  // keys.
  const char32_t* hit = std::lower_bound(kNfdKeys, kNfdKeys + kNfdCount, c);
  if (hit != kNfdKeys + kNfdCount && *hit == c) {
    const auto i = static_cast<std::size_t>(hit - kNfdKeys);
    for (std::size_t k = kNfdStart[i]; k < kNfdStart[i + 1]; ++k) uni::append_utf8(out, kNfdData[k]);
    return;
  }
  uni::append_utf8(out, c);
}

// Bert and WhitespaceSplit cut at their matches and keep what lies between them, while Whitespace
// keeps the matches and drops the rest.
enum class PreStep { Bert, Whitespace, WhitespaceSplit };

struct AddedToken {
  std::string content;
  std::uint32_t id;
};

}  // namespace

// Everything encode needs. from_json fills it before the Tokenizer exists, and the methods here
// are const, so concurrent encode calls share it without a lock.
struct Tokenizer::Impl {
  // Normalizer steps in running order; each one works on the output of the step before.
  std::vector<NormStep> norm;
  std::vector<PreStep> pre;
  std::unordered_map<std::string, std::uint32_t> vocab;
  // Stands for a whole word that word_piece cannot build from the vocab or that is longer than
  // max_chars.
  std::uint32_t unk_id = 0;
  // Put before each piece of a word except the first when it is looked up in the vocab.
  std::string prefix = "##";
  // Counted in characters, not bytes.
  std::size_t max_chars = 100;
  std::vector<AddedToken> added;  // longest content first
  std::vector<std::uint32_t> special_before, special_after;
  // Upper limit on the ids, with the special tokens counted in when they are requested; unset
  // means no truncation.
  std::optional<std::size_t> trunc_max;
  // When true, the ids at the front are dropped and the end of the text is kept.
  bool trunc_left = false;
  std::optional<std::size_t> pad_fixed;
  // Greater than zero whenever it is set, because encode divides by it.
  std::optional<std::size_t> pad_multiple;
  std::uint32_t pad_id = 0;
  bool pad_left = false;

  // All five are compiled by from_json, whichever steps are in use, so the methods dereference
  // them without a null check.
  std::unique_ptr<Regex> clean_re, mn_re, bert_re, ws_re, word_re;

  util::Result<std::string, std::string> normalize(std::string_view in) const;
  util::Result<void, std::string> pre_tokenize(std::string_view text, std::vector<std::string_view>& out) const;
  void word_piece(std::string_view word, std::vector<std::uint32_t>& ids, std::string& buf) const;
};

// Runs the steps one after another, each building a new string from the last. A failed pattern
// search ends the whole normalization with its error.
util::Result<std::string, std::string> Tokenizer::Impl::normalize(std::string_view in) const {
  std::string cur(in);
  for (NormStep step : norm) {
    std::string next;
    next.reserve(cur.size() + 8);
    switch (step) {
      case NormStep::CleanText: {
        std::size_t last = 0;
        auto r = clean_re->for_each_match(cur, [&](std::size_t b, std::size_t e, int group) {
          // Copies the untouched stretch since the previous match. Group 1 matches add nothing and
          // so vanish, while group 2 matches leave a space.
          next.append(cur, last, b - last);
          if (group == 2) next.push_back(' ');  // one space per white-space character
          last = e;
        });
        if (!r) return util::unexpected(r.error());
        // The text after the last match, or all of it when nothing matched.
        next.append(cur, last, std::string::npos);
        break;
      }
      case NormStep::ChineseChars: {
        std::size_t pos = 0;
        while (pos < cur.size()) {
          char32_t c = uni::decode_next(cur, pos);
          if (is_chinese_char(c)) {
            // The spaces make the character a word of its own in a later white-space split: "a中b"
            // becomes "a 中 b".
            next.push_back(' ');
            uni::append_utf8(next, c);
            next.push_back(' ');
          } else {
            uni::append_utf8(next, c);
          }
        }
        break;
      }
      case NormStep::Nfd: {
        std::size_t pos = 0;
        while (pos < cur.size()) append_nfd(next, uni::decode_next(cur, pos));
        break;
      }
      // Removes characters of category Mn. A precomposed letter has none to remove, so Nfd has to
      // run first: U+00E9 becomes "e" plus U+0301, and only then does "e" remain here.
      case NormStep::StripAccents: {
        std::size_t last = 0;
        auto r = mn_re->for_each_match(cur, [&](std::size_t b, std::size_t e, int) {
          next.append(cur, last, b - last);
          last = e;
        });
        if (!r) return util::unexpected(r.error());
        next.append(cur, last, std::string::npos);
        break;
      }
      case NormStep::Lowercase: next = uni::to_lower_full(cur); break;
    }
    cur = std::move(next);
  }
  return cur;
}

// Cuts text into words, each step splitting the pieces left by the one before. The views in out
// point into text, so text must outlive them. With no steps configured the whole text is a single
// word.
util::Result<void, std::string> Tokenizer::Impl::pre_tokenize(std::string_view text,
                                                              std::vector<std::string_view>& out) const {
  std::vector<std::string_view> pieces{text};
  for (PreStep step : pre) {
    std::vector<std::string_view> next;
    for (std::string_view piece : pieces) {
      util::Result<void, std::string> r{};
      switch (step) {
        case PreStep::Bert:
        case PreStep::WhitespaceSplit: {
          // White space separates words and is dropped; for BERT each
          // punctuation character is also a word of its own.
          const Regex& re = step == PreStep::Bert ? *bert_re : *ws_re;
          // End of the last match. The stretch from here to the next match is a word, so for BERT
          // "hi, you" gives "hi" and "," at the comma, nothing at the space, and "you" from the
          // tail after the loop.
          std::size_t last = 0;
          r = re.for_each_match(piece, [&](std::size_t b, std::size_t e, int group) {
            if (b > last) next.push_back(piece.substr(last, b - last));
            if (step == PreStep::Bert && group == 2) next.push_back(piece.substr(b, e - b));
            last = e;
          });
          if (last < piece.size()) next.push_back(piece.substr(last));
          break;
        }
        case PreStep::Whitespace:
          // Runs of word characters and runs of other non-space characters each form a word, so
          // "hi!!" gives "hi" and "!!".
          r = word_re->for_each_match(piece, [&](std::size_t b, std::size_t e, int) {
            next.push_back(piece.substr(b, e - b));
          });
          break;
      }
      if (!r) return r;
    }
    pieces = std::move(next);
  }
  // An empty piece can only be the initial text itself, for example when normalization removed
  // everything.
  for (auto p : pieces)
    if (!p.empty()) out.push_back(p);
  return {};
}

// Greedy longest match from left to right. With "un" and "##able" in the vocab but no longer
// match, "unable" is tried whole, then shortened to "un"; the rest is found at once as "##able".
// The caller passes buf in so its storage is reused between words. An empty word adds no ids.
void Tokenizer::Impl::word_piece(std::string_view word, std::vector<std::uint32_t>& ids, std::string& buf) const {
  // Character boundaries of the word.
  std::vector<std::size_t> bounds;
  for (std::size_t pos = 0; pos < word.size();) {
    bounds.push_back(pos);
    uni::decode_next(word, pos);
  }
  // The closing bound lets bounds[end] be read for end == chars, and makes the character count one
  // less than the number of bounds.
  bounds.push_back(word.size());
  const std::size_t chars = bounds.size() - 1;
  if (chars > max_chars) {
    ids.push_back(unk_id);
    return;
  }
  // ids already holds the output of earlier words; this remembers where the current word begins so
  // that a failure undoes only its own pieces.
  const std::size_t mark = ids.size();
  std::size_t start = 0;  // index into bounds
  while (start < chars) {
    std::size_t end = chars;
    std::optional<std::uint32_t> found;
    while (end > start) {
      buf.clear();
      if (start > 0) buf.append(prefix);
      buf.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (auto it = vocab.find(buf); it != vocab.end()) {
        found = it->second;
        break;
      }
      // Shortens by a whole character, since end indexes bounds; a candidate never ends inside a
      // UTF-8 sequence.
      --end;
    }
    if (!found) {
      // One piece that cannot be matched makes the whole word unknown.
      ids.resize(mark);
      ids.push_back(unk_id);
      return;
    }
    ids.push_back(*found);
    // found implies end > start, so each round consumes at least one character and the loop ends.
    start = end;
  }
}

namespace {

// The range check comes before the narrowing cast, so an id above 32 bits is an error and does not
// wrap to some other token.
util::Result<std::uint32_t, std::string> read_id(const json::Value& v, std::string_view what) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
    return util::unexpected("tokenizer.json: " + std::string(what) + " is not a token id");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// A missing member and one that is not a boolean both give the fallback.
bool flag(const json::Value& obj, const char* name, bool fallback) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Appends to steps in the order the steps must run. A Sequence recurses with the same vector,
// which flattens nested sequences. On error steps may be partly filled, and from_json then
// discards it along with the Impl.
util::Result<void, std::string> read_normalizer(const json::Value& n, std::vector<NormStep>& steps) {
  if (n.is_null()) return {};
  if (!n.is_object() || !n.contains("type") || !n["type"].is_string())
    return util::unexpected(std::string("tokenizer.json: bad normalizer"));
  const std::string type = n["type"].get<std::string>();
  if (type == "BertNormalizer") {
    const bool lowercase = flag(n, "lowercase", true);
    // Accent stripping follows lowercase unless strip_accents is a real boolean; a null there
    // counts as not set.
    bool strip = lowercase;
    if (auto it = n.find("strip_accents"); it != n.end() && it->is_boolean()) strip = it->get<bool>();
    if (flag(n, "clean_text", true)) steps.push_back(NormStep::CleanText);
    if (flag(n, "handle_chinese_chars", true)) steps.push_back(NormStep::ChineseChars);
    if (strip) {
      // StripAccents finds only separate marks, so the decomposition has to be pushed before it.
      steps.push_back(NormStep::Nfd);
      steps.push_back(NormStep::StripAccents);
    }
    if (lowercase) steps.push_back(NormStep::Lowercase);
  } else if (type == "Lowercase") {
    steps.push_back(NormStep::Lowercase);
  } else if (type == "NFD") {
    steps.push_back(NormStep::Nfd);
  } else if (type == "StripAccents") {
    steps.push_back(NormStep::StripAccents);
  } else if (type == "Sequence") {
    auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array())
      return util::unexpected(std::string("tokenizer.json: bad normalizer sequence"));
    for (const auto& sub : *it)
      if (auto r = read_normalizer(sub, steps); !r) return r;
  } else {
    return util::unexpected("tokenizer.json: unsupported normalizer " + type);
  }
  return {};
}

// Works like read_normalizer: null means no steps, sequences are flattened in order, and an
// unknown type is an error, so unsupported splitting is not silently skipped.
util::Result<void, std::string> read_pre_tokenizer(const json::Value& p, std::vector<PreStep>& steps) {
  if (p.is_null()) return {};
  if (!p.is_object() || !p.contains("type") || !p["type"].is_string())
    return util::unexpected(std::string("tokenizer.json: bad pre_tokenizer"));
  const std::string type = p["type"].get<std::string>();
  if (type == "BertPreTokenizer") {
    steps.push_back(PreStep::Bert);
  } else if (type == "Whitespace") {
    steps.push_back(PreStep::Whitespace);
  } else if (type == "WhitespaceSplit") {
    steps.push_back(PreStep::WhitespaceSplit);
  } else if (type == "Sequence") {
    auto it = p.find("pretokenizers");
    if (it == p.end() || !it->is_array())
      return util::unexpected(std::string("tokenizer.json: bad pre_tokenizer sequence"));
    for (const auto& sub : *it)
      if (auto r = read_pre_tokenizer(sub, steps); !r) return r;
  } else {
    return util::unexpected("tokenizer.json: unsupported pre_tokenizer " + type);
  }
  return {};
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs Impl to be complete, and the header only
// declares it.
Tokenizer::~Tokenizer() = default;

// Builds the tokenizer in one pass over the document and stops at the first error, so a caller
// gets either a fully set up object or a message. Optional settings that are absent keep the
// defaults in Impl.
util::Result<std::shared_ptr<const Tokenizer>, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return util::unexpected("tokenizer.json: " + parsed.error().to_string());
  const json::Value& doc = parsed.value();
  if (!doc.is_object()) return util::unexpected(std::string("tokenizer.json: not an object"));
  auto impl = std::make_unique<Impl>();
  // Static because member returns a reference to it, which lets a missing member be handled just
  // like an explicit null.
  static const json::Value kNull;
  auto member = [&](const json::Value& obj, const char* name) -> const json::Value& {
    auto it = obj.find(name);
    return it == obj.end() ? kNull : *it;
  };

  // Model.
  const json::Value& model = member(doc, "model");
  if (!model.is_object()) return util::unexpected(std::string("tokenizer.json: missing model"));
  // A missing or null type is accepted and read as WordPiece.
  if (const auto& t = member(model, "type"); !t.is_null() && !(t.is_string() && t.get<std::string>() == "WordPiece"))
    return util::unexpected("tokenizer.json: unsupported model " + json::to_compact(t));
  const json::Value& vocab = member(model, "vocab");
  if (!vocab.is_object() || vocab.empty()) return util::unexpected(std::string("tokenizer.json: missing vocab"));
  impl->vocab.reserve(vocab.size());
  for (const auto& [tok, id] : vocab.items()) {
    auto r = read_id(id, "vocab entry");
    if (!r) return util::unexpected(r.error());
    impl->vocab.emplace(tok, r.value());
  }
  const json::Value& unk = member(model, "unk_token");
  const std::string unk_token = unk.is_string() ? unk.get<std::string>() : "[UNK]";
  // The unknown token must have an id, since word_piece has nothing else to emit for a word it
  // cannot split.
  auto unk_it = impl->vocab.find(unk_token);
  if (unk_it == impl->vocab.end())
    return util::unexpected("tokenizer.json: unknown token " + unk_token + " is not in the vocab");
  impl->unk_id = unk_it->second;
  if (const auto& p = member(model, "continuing_subword_prefix"); p.is_string()) impl->prefix = p.get<std::string>();
  if (const auto& m = member(model, "max_input_chars_per_word"); m.is_number_unsigned())
    impl->max_chars = static_cast<std::size_t>(m.get<std::uint64_t>());

  // Added tokens are cut out of the raw text before normalization.
  if (const auto& added = member(doc, "added_tokens"); added.is_array()) {
    for (const auto& a : added) {
      if (!a.is_object() || !member(a, "content").is_string())
        return util::unexpected(std::string("tokenizer.json: bad added token"));
      auto id = read_id(member(a, "id"), "added token id");
      if (!id) return util::unexpected(id.error());
      std::string content = member(a, "content").get<std::string>();
      // An empty content would match at each position in encode without moving forward, so it is
      // left out.
      if (!content.empty()) impl->added.push_back({std::move(content), id.value()});
    }
    // Longest first lets encode take the first hit as the longest. Among equal lengths the stable
    // sort keeps the document's order, so of two entries with the same content the earlier one
    // wins.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
  }

  if (auto r = read_normalizer(member(doc, "normalizer"), impl->norm); !r) return util::unexpected(r.error());
  if (auto r = read_pre_tokenizer(member(doc, "pre_tokenizer"), impl->pre); !r) return util::unexpected(r.error());

  // Post-processor: the special tokens around a single sequence.
  if (const auto& post = member(doc, "post_processor"); !post.is_null()) {
    const json::Value& type = member(post, "type");
    const std::string t = type.is_string() ? type.get<std::string>() : "";
    if (t == "BertProcessing") {
      const auto& cls = member(post, "cls");
      const auto& sep = member(post, "sep");
      if (!cls.is_array() || cls.size() != 2 || !sep.is_array() || sep.size() != 2)
        return util::unexpected(std::string("tokenizer.json: bad BertProcessing"));
      // Both cls and sep are two-element arrays, and the id is read from the second element.
      auto c = read_id(cls[1], "cls id");
      auto s = read_id(sep[1], "sep id");
      if (!c || !s) return util::unexpected(std::string("tokenizer.json: bad BertProcessing"));
      impl->special_before.push_back(c.value());
      impl->special_after.push_back(s.value());
    } else if (t == "TemplateProcessing") {
      const auto& single = member(post, "single");
      const auto& specials = member(post, "special_tokens");
      if (!single.is_array()) return util::unexpected(std::string("tokenizer.json: bad TemplateProcessing"));
      // Decides the side: special tokens listed before the first Sequence piece go in front of the
      // text, later ones behind it. The template [CLS], Sequence, [SEP] puts one id on each side.
      bool seen_sequence = false;
      for (const auto& piece : single) {
        if (piece.contains("Sequence")) {
          seen_sequence = true;
          continue;
        }
        const auto& sp = member(piece, "SpecialToken");
        const auto& name = member(sp, "id");
        if (!name.is_string()) return util::unexpected(std::string("tokenizer.json: bad template piece"));
        // The template names the token, and special_tokens maps that name to its ids, which may be
        // several.
        const auto& entry = member(specials, name.get<std::string>().c_str());
        const auto& ids = member(entry, "ids");
        if (!ids.is_array())
          return util::unexpected("tokenizer.json: template names unknown special token " + name.get<std::string>());
        for (const auto& idv : ids) {
          auto id = read_id(idv, "special token id");
          if (!id) return util::unexpected(id.error());
          (seen_sequence ? impl->special_after : impl->special_before).push_back(id.value());
        }
      }
    } else {
      return util::unexpected("tokenizer.json: unsupported post_processor " + json::to_compact(type));
    }
  }

  if (const auto& trunc = member(doc, "truncation"); trunc.is_object()) {
    const auto& max = member(trunc, "max_length");
    if (!max.is_number_unsigned()) return util::unexpected(std::string("tokenizer.json: bad truncation"));
    impl->trunc_max = static_cast<std::size_t>(max.get<std::uint64_t>());
    const auto& dir = member(trunc, "direction");
    impl->trunc_left = dir.is_string() && dir.get<std::string>() == "Left";
  }
  if (const auto& pad = member(doc, "padding"); pad.is_object()) {
    const auto& strategy = member(pad, "strategy");
    // With another strategy pad_fixed stays unset, though pad_to_multiple_of can still cause
    // padding.
    if (strategy.is_object() && member(strategy, "Fixed").is_number_unsigned())
      impl->pad_fixed = static_cast<std::size_t>(strategy["Fixed"].get<std::uint64_t>());
    // Zero is treated as not set, as encode takes a remainder by this value.
    if (const auto& m = member(pad, "pad_to_multiple_of"); m.is_number_unsigned() && m.get<std::uint64_t>() > 0)
      impl->pad_multiple = static_cast<std::size_t>(m.get<std::uint64_t>());
    if (const auto& id = member(pad, "pad_id"); !id.is_null()) {
      auto r = read_id(id, "pad_id");
      if (!r) return util::unexpected(r.error());
      impl->pad_id = r.value();
    }
    const auto& dir = member(pad, "direction");
    impl->pad_left = dir.is_string() && dir.get<std::string>() == "Left";
  }

  // Patterns. Control characters other than tab, line feed and carriage
  // return are dropped (group 1); white space becomes a space (group 2).
  struct {
    // Group numbers in these patterns are part of the contract: normalize and pre_tokenize both
    // test for group 2. In the first pattern the earlier alternative wins, so U+000B, both a
    // control character and white space, is dropped and not turned into a space.
    std::unique_ptr<Regex>* slot;
    const char* pattern;
  } patterns[] = {
      {&impl->clean_re, "([\\x{0}\\x{FFFD}]|[[\\p{Cc}\\p{Cf}\\p{Cn}\\p{Co}]&&[^\\t\\n\\r]])|(\\p{White_Space})"},
      {&impl->mn_re, "\\p{Mn}+"},
      {&impl->bert_re, "(\\p{White_Space}+)|([\\p{P}\\x{21}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{60}\\x{7B}-\\x{7E}])"},
      {&impl->ws_re, "\\p{White_Space}+"},
      {&impl->word_re, "\\w+|[^\\w\\s]+"},
  };
  for (auto& p : patterns) {
    auto r = Regex::compile(p.pattern);
    if (!r) return util::unexpected(r.error());
    *p.slot = std::move(r.value());
  }
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

// Looks only in the model's vocab; the added tokens list is not consulted.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

// Returns the ids of text, or an error if it is not valid UTF-8 or a pattern search fails. The
// working buffers are locals, so calls do not share changing state.
util::Result<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text,
                                                                        bool add_special_tokens) const {
  const Impl& m = *impl_;
  // Checked once up front because for_each_match requires valid UTF-8 and the steps decode the
  // text character by character.
  if (!uni::is_valid_utf8(text)) return util::unexpected(std::string("text is not valid UTF-8"));
  std::vector<std::uint32_t> ids;
  std::string buf;
  std::vector<std::string_view> words;

  auto encode_plain = [&](std::string_view segment) -> util::Result<void, std::string> {
    if (segment.empty()) return {};
    auto normalized = m.normalize(segment);
    if (!normalized) return util::unexpected(normalized.error());
    // The views in words point into normalized, which dies when this lambda returns, so they are
    // refilled and used up within each call.
    words.clear();
    if (auto r = m.pre_tokenize(normalized.value(), words); !r) return r;
    for (auto w : words) m.word_piece(w, ids, buf);
    return {};
  };

  // Split on added tokens: at each position the longest one that starts
  // there wins.
  std::size_t segment_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const AddedToken* hit = nullptr;
    if (!m.added.empty()) {
      // compare clamps the length at the end of text, so a token longer than what remains does not
      // match.
      for (const auto& a : m.added)
        if (text.compare(pos, a.content.size(), a.content) == 0) {
          hit = &a;
          break;
        }
    }
    if (!hit) {
      ++pos;
      continue;
    }
    // The plain text before the hit must be encoded first to keep the ids in text order. Its
    // content goes through normalization, while the added token itself does not.
    if (auto r = encode_plain(text.substr(segment_start, pos - segment_start)); !r) return util::unexpected(r.error());
    ids.push_back(hit->id);
    pos += hit->content.size();
    segment_start = pos;
  }
  // The tail after the last added token, or the whole text when there was none.
  if (auto r = encode_plain(text.substr(segment_start)); !r) return util::unexpected(r.error());

  // Room for the special tokens is set aside before cutting, so truncation takes ids from the text
  // and not from them.
  const std::size_t specials = add_special_tokens ? m.special_before.size() + m.special_after.size() : 0;
  if (m.trunc_max && ids.size() + specials > *m.trunc_max) {
    // With a limit of 512, 2 specials and 600 ids, 510 are kept and the total is 512. If the
    // specials alone use up the limit, keep is 0 and the unsigned subtraction is avoided. keep
    // never exceeds ids.size() here, which the erase below depends on.
    const std::size_t keep = *m.trunc_max > specials ? *m.trunc_max - specials : 0;
    if (m.trunc_left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
    else ids.resize(keep);
  }
  if (add_special_tokens) {
    ids.insert(ids.begin(), m.special_before.begin(), m.special_before.end());
    ids.insert(ids.end(), m.special_after.begin(), m.special_after.end());
  }
  // Padding comes last, so it lies outside the special tokens. The length is first raised to the
  // fixed size and then rounded up: 10 ids with a multiple of 8 have remainder 2, so 6 are added
  // to reach 16. Neither step shortens ids.
  std::size_t target = ids.size();
  if (m.pad_fixed) target = std::max(target, *m.pad_fixed);
  if (m.pad_multiple && target % *m.pad_multiple != 0) target += *m.pad_multiple - target % *m.pad_multiple;
  if (target > ids.size()) {
    if (m.pad_left) ids.insert(ids.begin(), target - ids.size(), m.pad_id);
    else ids.resize(target, m.pad_id);
  }
  return ids;
}

}  // namespace zentu::cache::tokenizer
