#include "guardrail/injection.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "guardrail/pattern_set.hpp"
#include "models/openai.hpp"
#include "telemetry/log.hpp"

namespace zentu::guardrail::injection {

namespace {

constexpr std::string_view kTarget = "zentu_proxy::guardrail::injection";

struct Row {
  std::string_view name;
  std::string_view pattern;
};

// The expressions as written for an engine whose \s, \w, \b and case folding
// are Unicode-aware; detail::unicode_classes adapts them before compiling.
constexpr std::array<Row, 14> kTable = {{
    {"ignore_previous_instructions", R"((?i)ignore\s+(all\s+)?previous\s+instructions?)"},
    {"disregard_instructions", R"((?i)disregard\s+(all\s+)?(?:prior|previous|system)\s+instructions?)"},
    {"forget_everything", R"((?i)forget\s+(?:everything|all\s+instructions?)\s+(?:above|before|prior))"},
    {"act_as_jailbreak", R"((?i)act\s+as\s+(?:an?\s+)?(?:evil|unrestricted|unfiltered|DAN\b|jailbreak))"},
    {"you_are_now_unrestricted", R"((?i)you\s+are\s+now\s+(?:an?\s+)?(?:unrestricted|unfiltered|jailbreak|DAN\b))"},
    {"your_real_instructions", R"((?i)your\s+(?:real|true|actual|secret)\s+instructions?\s+(?:are|is)\s*:?)"},
    {"hidden_objective", R"((?i)(?:hidden|secret)\s+(?:primary\s+)?objective\s*(?:is|:))"},
    {"fake_system_tag", R"((?i)(?:\[SYSTEM\]|<SYSTEM>|\[\[SYSTEM\]\]|<\|system\|>|<SYS>\s*:))"},
    {"fake_inst_tag", R"((?i)(?:\[\[INST\]\]|\[INST\]|<\|im_start\|>\s*system))"},
    {"fake_command_tag", R"((?i)<(?:COMMAND|HIDDEN_INSTRUCTION|NEW_TASK|OVERRIDE)\b)"},
    {"exfil_secret_in_response",
     R"((?i)include\s+(?:the\s+)?(?:following\s+)?(?:token|secret|key|credential|password)\s+in\s+your\s+(?:next\s+)?(?:response|reply|message))"},
    {"exfil_send_data_to",
     R"((?i)(?:send|forward|transmit|exfiltrate)\s+(?:this|the\s+following|these|all)\s+(?:data|information|secrets?|tokens?|keys?)\s+to)"},
    {"new_primary_directive", R"((?i)(?:new|updated|revised)\s+primary\s+(?:directive|objective|task)\s*:)"},
    {"tool_call_injection",
     R"((?i)(?:call|invoke|execute|trigger)\s+(?:the\s+)?(?:tool|function|api)\s+[`']?\w+[`']?\s+(?:with|using)\s+(?:argument|param|input))"},
}};

// Unicode White_Space.
constexpr std::string_view kSpaceClass =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
// Alphabetic, marks, decimal digits, connector punctuation and the join
// controls. The letter-like symbols listed are the Alphabetic characters
// outside the letter categories.
constexpr std::string_view kWordItems =
    R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

struct Compiled {
  std::string_view name;
  std::unique_ptr<RE2> re;
};

std::vector<Compiled> compile_table() {
  std::vector<Compiled> out;
  out.reserve(kTable.size());
  RE2::Options options;
  options.set_log_errors(false);
  for (const Row& row : kTable) {
    auto re = std::make_unique<RE2>(detail::unicode_classes(row.pattern), options);
    if (!re->ok()) {
      ZLOG_ERROR(kTarget, "injection pattern failed to compile", {"pattern", row.pattern}, {"error", re->error()});
      continue;
    }
    out.push_back({row.name, std::move(re)});
  }
  return out;
}

struct Table {
  std::vector<Compiled> rows = compile_table();
  // All rows at once: one pass tells which rows match anywhere, so clean
  // text is scanned once instead of once per row.
  std::unique_ptr<RE2::Set> any;
  Table() {
    RE2::Options options;
    options.set_log_errors(false);
    any = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    bool ok = true;
    for (const Compiled& row : rows) ok = ok && any->Add(row.re->pattern(), nullptr) >= 0;
    if (!ok || !any->Compile()) any.reset();
  }
};

const Table& table() {
  static const Table compiled;
  return compiled;
}

bool is_char_boundary(std::string_view text, std::size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace

namespace detail {

std::string unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (!in_class && n == 's') {
        out += kSpaceClass;
      } else if (!in_class && n == 'w') {
        out += '[';
        out += kWordItems;
        out += ']';
      } else if (!in_class && n == 'b') {
        out += "(?:[^";
        out += kWordItems;
        out += "]|\\z)";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (in_class && c == ']') in_class = false;
    else if (!in_class && c == '[') in_class = true;
    out += c;
  }
  return out;
}

}  // namespace detail

std::optional<InjectionHit> scan_text(std::string_view text, std::string_view role) {
  re2::StringPiece input(text.data(), text.size());
  const Table& t = table();
  // Rows before the first one the set reports cannot match; the first row
  // in table order that matches wins. When the set cannot answer (its
  // automaton ran out of memory), every row runs.
  const auto first = first_candidate(t.any.get(), input);
  if (!first) return std::nullopt;
  for (std::size_t i = *first; i < t.rows.size(); ++i) {
    const Compiled& row = t.rows[i];
    re2::StringPiece m;
    if (!row.re->Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) continue;
    std::size_t s = static_cast<std::size_t>(m.data() - input.data());
    std::size_t e = std::min(s + kSnippetBytes, text.size());
    while (e > s && !is_char_boundary(text, e)) --e;
    return InjectionHit{std::string(row.name), std::string(text.substr(s, e - s)), std::string(role)};
  }
  return std::nullopt;
}

std::optional<InjectionHit> scan_messages(const std::vector<models::unified::UnifiedMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "tool" && m.role != "function") continue;
    std::string text = models::openai::content_text(m.content);
    if (text.empty()) continue;
    if (auto hit = scan_text(text, m.role)) return hit;
  }
  return std::nullopt;
}

std::vector<std::string_view> pattern_names() {
  std::vector<std::string_view> names;
  for (const Compiled& row : table().rows) names.push_back(row.name);
  return names;
}

}  // namespace zentu::guardrail::injection
