/*
 * Finds the instruction, rule, skill and hook files of a workspace and the home directory and
 * checks their text for dangerous patterns. scan_skills gathers candidates, lists each one, then
 * streams its bytes through a fresh ContentScanner. feed records only facts: which needles were
 * seen, the first hidden character, and the bytes from the first curl and wget on. findings
 * combines these facts into rules, so it is called after the last piece. Between pieces the
 * scanner carries a short tail and its absolute offset, so that piece borders do not change the
 * result.
 */
#include "posture/skills.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <system_error>

#include "posture/files.hpp"
#include "util/unicode.hpp"

namespace zentu::posture::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPipeWindow = 200;

bool has_skill_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  const std::size_t dot = name.rfind('.');
  // The last dot decides, and case counts: notes.tar.md passes, while .md (a leading dot only),
  // README and A.MD do not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  static constexpr std::array<std::string_view, 10> kExtensions = {"md",  "mdc", "txt", "json", "yaml",
                                                                   "yml", "sh",  "py",  "js",   "ts"};
  for (auto e : kExtensions)
    if (ext == e) return true;
  return false;
}

void add_if_regular(const fs::path& p, std::string_view kind, std::vector<Candidate>& out) {
  if (files::is_regular_file(p)) out.push_back({p, kind});
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

}  // namespace

void collect_skill_files(const fs::path& dir, std::string_view kind, std::vector<Candidate>& out) {
  if (!files::is_directory(dir)) return;
  std::vector<fs::path> stack{dir};
  // One count for folders and files over the whole walk, not per folder. When it runs out, the
  // candidates gathered so far stay in out.
  std::size_t seen = 0;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    // A folder that cannot be opened is skipped, and the walk goes on with the rest of the stack.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++seen > kMaxWalkEntries) return;
      const fs::path p = it->path();
      if (files::is_directory(p)) stack.push_back(p);
      else if (has_skill_extension(p)) out.push_back({p, kind});
    }
  }
}

ScanResult scan_skills(const fs::path& workspace) {
  std::vector<Candidate> candidates;
  add_if_regular(workspace / "CLAUDE.md", "instructions", candidates);
  add_if_regular(workspace / "AGENTS.md", "instructions", candidates);
  add_if_regular(workspace / ".cursorrules", "rule", candidates);
  collect_skill_files(workspace / ".claude" / "skills", "skill", candidates);
  collect_skill_files(workspace / ".cursor" / "skills", "skill", candidates);
  collect_skill_files(workspace / ".cursor" / "rules", "rule", candidates);
  collect_skill_files(workspace / ".claude" / "hooks", "hook", candidates);
  if (auto home_text = files::env_nonempty_text("HOME")) {
    const fs::path home(*home_text);
    add_if_regular(home / ".claude" / "CLAUDE.md", "instructions", candidates);
    collect_skill_files(home / ".claude" / "skills", "skill", candidates);
    collect_skill_files(home / ".cursor" / "skills-cursor", "skill", candidates);
  }

  ScanResult result;
  for (const auto& c : candidates) {
    std::string path = files::path_text(c.path);
    // Listed before it is read, so an unreadable or non-UTF-8 file still appears in skills but
    // adds no findings. Validity is known only after the last piece, and a read that fails midway
    // drops what was seen.
    result.skills.push_back(SkillRecord{path, std::string(c.kind)});
    ContentScanner scanner;
    if (!files::read_in_pieces(c.path, [&](std::string_view piece) { scanner.feed(piece); }) || !scanner.is_utf8())
      continue;
    for (auto& f : scanner.findings(path)) result.findings.push_back(std::move(f));
  }
  return result;
}

namespace {

// The texts the rules look for anywhere in the lower-cased content, by index.
enum Needle : std::uint8_t {
  kCurlBlank,
  kWgetBlank,
  kDownload,
  kHttp,
  kSsh,
  kIdRsa,
  kAwsCredentials,
  kNetrc,
  kNpmrc,
  kEnv1,
  kEnv2,
  kEnv3,
  kEnv4,
  kSkipPermissions,
  kNoVerify,
  kSudoRm,
  kPost,
  kSend,
  kUpload,
  kApiKey,
  kToken,
  kSecret,
  kNeedleCount
};
// In the order of Needle, whose values are both the index here and the bit number in the 32-bit
// seen_, so there is room for at most 32. The texts must be lower case, because they are compared
// with lower-cased content.
constexpr std::array<std::string_view, kNeedleCount> kNeedles = {
    "curl ",       "wget ",       "download", "http",     ".ssh/",     "id_rsa",  ".aws/credentials",
    ".netrc",      ".npmrc",      " .env",    "cat .env", ".env file", "/.env",   "--dangerously-skip-permissions",
    "--no-verify", "sudo rm -rf", "post",     "send",     "upload",    "api key", "token",
    "secret"};
constexpr std::size_t longest_needle() {
  std::size_t n = 0;
  for (auto s : kNeedles) n = std::max(n, s.size());
  return n;
}
// Bytes of the text kept from one piece to the next: enough for any needle,
// and for the three bytes of a hidden character, to straddle two pieces.
constexpr std::size_t kCarry = longest_needle() - 1;
// The longest needle has 30 bytes, so 29 are carried: a needle whose last byte comes with the next
// piece is still found whole. A three-byte hidden character needs two.
static_assert(kCarry >= 2);

// The hidden characters as UTF-8: in valid UTF-8 these bytes are exactly
// these characters.
constexpr std::array<char32_t, 8> kHidden = {0x200B, 0x200C, 0x200D, 0x202A, 0x202B, 0x202D, 0x202E, 0x2060};

std::string utf8(char32_t cp) {
  std::string out;
  util::unicode::append_utf8(out, cp);
  return out;
}

// Where a valid UTF-8 text that is cut at its end would need more bytes: the
// length of the complete prefix.
std::size_t complete_prefix(std::string_view s) {
  // Steps back over continuation bytes to the last lead byte and compares the length it announces
  // with the bytes present. For the bytes 61 E2 80, k = 2 finds E2, which needs 3 bytes, so the
  // prefix is 1 byte long. When the last three bytes are all continuation bytes, nothing is held
  // back and the validity check decides.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > k ? s.size() - k : s.size();
  }
  return s.size();
}

}  // namespace

void ContentScanner::capture(Window& w, std::string_view word, std::string_view text, std::uint64_t text_offset) {
  if (!w.start) {
    const std::size_t at = text.find(word);
    if (at == std::string_view::npos) return;
    w.start = text_offset + at;
  }
  const std::size_t want = kPipeWindow + 1;
  if (w.bytes.size() >= want) return;
  const std::uint64_t from = *w.start + w.bytes.size();
  if (from < text_offset || from >= text_offset + text.size()) return;
  w.bytes.append(text.substr(static_cast<std::size_t>(from - text_offset), want - w.bytes.size()));
}

void ContentScanner::feed(std::string_view piece) {
  if (piece.empty()) return;
  // Checks the original bytes up to the last complete character; the rest waits in utf8_tail_ for
  // the next piece. A failure is final.
  if (utf8_ok_) {
    std::string joined = utf8_tail_;
    joined.append(piece);
    const std::size_t cut = complete_prefix(joined);
    utf8_ok_ = util::unicode::is_valid_utf8(std::string_view(joined).substr(0, cut));
    utf8_tail_ = joined.substr(cut);
  }

  std::string text = carry_;
  text.append(util::unicode::ascii_lower(piece));
  const std::string_view t = text;
  for (std::size_t i = 0; i < kNeedleCount; ++i)
    if (!(seen_ & (1u << i)) && t.find(kNeedles[i]) != std::string_view::npos) seen_ |= 1u << i;
  if (!hidden_) {
    // The earliest position wins, so the finding names the first hidden character in the text and
    // not the first in kHidden.
    std::size_t first = std::string_view::npos;
    for (char32_t cp : kHidden) {
      const std::size_t at = t.find(utf8(cp));
      if (at < first) {
        first = at;
        hidden_ = cp;
      }
    }
  }
  capture(curl_, "curl", t, carry_offset_);
  capture(wget_, "wget", t, carry_offset_);

  const std::size_t keep = std::min(kCarry, text.size());
  // Keeps carry_offset_ the absolute position of the first byte of carry_: after a first piece of
  // 100 bytes, 29 are kept and the offset is 71.
  carry_offset_ += text.size() - keep;
  carry_ = text.substr(text.size() - keep);
}

std::vector<Finding> ContentScanner::findings(std::string_view subject) const {
  std::vector<Finding> out;
  auto add = [&](Severity s, std::string_view code, std::string detail) {
    out.push_back(Finding{s, std::string(code), std::string(subject), std::move(detail)});
  };
  auto seen = [&](Needle n) { return (seen_ & (1u << n)) != 0; };

  if (hidden_) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(*hidden_));
    add(Severity::Critical, "SKILL_HIDDEN_UNICODE",
        std::string("hidden/bidi Unicode character U+") + hex + " — instructions may be invisible to human review");
  }

  // A match also suppresses the weaker SKILL_EXTERNAL_DOWNLOAD below. curl is tried before wget
  // and one match ends the loop, so a file gets at most one such finding.
  bool piped = false;
  static constexpr std::array<std::string_view, 4> kPipes = {"| sh", "|sh", "| bash", "|bash"};
  for (const auto& [word, window] : {std::pair<std::string_view, const Window*>{"curl", &curl_}, {"wget", &wget_}}) {
    if (!window->start) continue;
    const std::string_view b = window->bytes;
    // b[200] is the extra byte captured. If a three-byte character covers bytes 199 to 201, b[200]
    // is a continuation byte and end moves back to 199, leaving that character out.
    std::size_t end = std::min(kPipeWindow, b.size());
    // A window never ends inside a character.
    while (end > 0 && end < b.size() && (static_cast<unsigned char>(b[end]) & 0xC0) == 0x80) --end;
    if (contains_any(b.substr(0, end), kPipes)) {
      add(Severity::Critical, "SKILL_PIPE_TO_SHELL",
          "'" + std::string(word) + " … | sh' pattern — remote code executed without review");
      piped = true;
      break;
    }
  }

  if ((seen(kCurlBlank) || seen(kWgetBlank) || seen(kDownload)) && seen(kHttp) && !piped)
    add(Severity::Info, "SKILL_EXTERNAL_DOWNLOAD", "references downloading external content — verify the source");

  // Only the first needle in this order is reported, so a file gives at most one credential
  // finding; the bypass rule below reports each of its needles.
  for (Needle n : {kSsh, kIdRsa, kAwsCredentials, kNetrc, kNpmrc}) {
    if (seen(n)) {
      add(Severity::Critical, "SKILL_CREDENTIAL_READ", "references credential path '" + std::string(kNeedles[n]) + "'");
      break;
    }
  }

  if (seen(kEnv1) || seen(kEnv2) || seen(kEnv3) || seen(kEnv4))
    add(Severity::Warn, "SKILL_ENV_FILE_READ", "references reading a .env file");

  for (Needle n : {kSkipPermissions, kNoVerify, kSudoRm})
    if (seen(n)) add(Severity::Warn, "SKILL_SAFETY_BYPASS", "instructs use of '" + std::string(kNeedles[n]) + "'");

  if ((seen(kPost) || seen(kSend) || seen(kUpload)) && seen(kHttp) && (seen(kApiKey) || seen(kToken) || seen(kSecret)))
    add(Severity::Critical, "SKILL_EXFIL_PATTERN",
        "combines secret references with instructions to send data to an external host");
  return out;
}

std::vector<Finding> scan_content(std::string_view subject, std::string_view content) {
  ContentScanner scanner;
  scanner.feed(content);
  return scanner.findings(subject);
}

}  // namespace zentu::posture::skills
