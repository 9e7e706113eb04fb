#include "posture/skills.hpp"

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

bool is_hidden_character(char32_t cp) {
  switch (cp) {
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x202A:
    case 0x202B:
    case 0x202D:
    case 0x202E:
    case 0x2060: return true;
    default: return false;
  }
}

}  // namespace

void collect_skill_files(const fs::path& dir, std::string_view kind, std::vector<Candidate>& out) {
  if (!files::is_directory(dir)) return;
  std::vector<fs::path> stack{dir};
  std::size_t seen = 0;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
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
    result.skills.push_back(SkillRecord{path, std::string(c.kind)});
    auto file = files::read_regular(c.path);
    if (file.status != files::ReadStatus::Ok || !util::unicode::is_valid_utf8(file.content)) continue;
    for (auto& f : scan_content(path, file.content)) result.findings.push_back(std::move(f));
  }
  return result;
}

std::vector<Finding> scan_content(std::string_view subject, std::string_view content) {
  std::vector<Finding> out;
  auto add = [&](Severity s, std::string_view code, std::string detail) {
    out.push_back(Finding{s, std::string(code), std::string(subject), std::move(detail)});
  };

  for (std::size_t pos = 0; pos < content.size();) {
    const char32_t cp = util::unicode::decode_next(content, pos);
    if (is_hidden_character(cp)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      add(Severity::Critical, "SKILL_HIDDEN_UNICODE",
          std::string("hidden/bidi Unicode character U+") + hex + " — instructions may be invisible to human review");
      break;
    }
  }

  const std::string lower = util::unicode::ascii_lower(content);
  const std::string_view l = lower;

  bool piped = false;
  static constexpr std::array<std::string_view, 4> kPipes = {"| sh", "|sh", "| bash", "|bash"};
  for (std::string_view word : {std::string_view("curl"), std::string_view("wget")}) {
    const std::size_t at = l.find(word);
    if (at == std::string_view::npos) continue;
    std::size_t end = std::min(at + kPipeWindow, l.size());
    // A window never ends inside a character.
    while (end > at && end < l.size() && (static_cast<unsigned char>(l[end]) & 0xC0) == 0x80) --end;
    if (contains_any(l.substr(at, end - at), kPipes)) {
      add(Severity::Critical, "SKILL_PIPE_TO_SHELL",
          "'" + std::string(word) + " … | sh' pattern — remote code executed without review");
      piped = true;
      break;
    }
  }

  static constexpr std::array<std::string_view, 3> kDownload = {"curl ", "wget ", "download"};
  if (contains_any(l, kDownload) && contains(l, "http") && !piped)
    add(Severity::Info, "SKILL_EXTERNAL_DOWNLOAD", "references downloading external content — verify the source");

  static constexpr std::array<std::string_view, 5> kCredentialPaths = {".ssh/", "id_rsa", ".aws/credentials", ".netrc",
                                                                       ".npmrc"};
  for (auto p : kCredentialPaths) {
    if (contains(l, p)) {
      add(Severity::Critical, "SKILL_CREDENTIAL_READ", "references credential path '" + std::string(p) + "'");
      break;
    }
  }

  static constexpr std::array<std::string_view, 4> kEnvFile = {" .env", "cat .env", ".env file", "/.env"};
  if (contains_any(l, kEnvFile)) add(Severity::Warn, "SKILL_ENV_FILE_READ", "references reading a .env file");

  for (std::string_view bypass : {std::string_view("--dangerously-skip-permissions"), std::string_view("--no-verify"),
                                  std::string_view("sudo rm -rf")})
    if (contains(l, bypass))
      add(Severity::Warn, "SKILL_SAFETY_BYPASS", "instructs use of '" + std::string(bypass) + "'");

  static constexpr std::array<std::string_view, 3> kSend = {"post", "send", "upload"};
  static constexpr std::array<std::string_view, 3> kSecret = {"api key", "token", "secret"};
  if (contains_any(l, kSend) && contains(l, "http") && contains_any(l, kSecret))
    add(Severity::Critical, "SKILL_EXFIL_PATTERN",
        "combines secret references with instructions to send data to an external host");
  return out;
}

}  // namespace zentu::posture::skills
