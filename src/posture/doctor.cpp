/*
 * Runs one posture scan and renders its report as text. The scan collects servers and skill files,
 * gathers findings from both and from drift against the pins, then masks and sorts what will be
 * shown. Raw server values stay in a local list until the checks are done, and just their masked
 * form enters the report. Rendering reads the finished report and changes nothing in it.
 */
#include "posture/doctor.hpp"

#include <system_error>

#include "flight_recorder/event.hpp"
#include "posture/discovery.hpp"
#include "posture/files.hpp"
#include "posture/pins.hpp"
#include "posture/redact.hpp"
#include "posture/skills.hpp"
#include "util/unicode.hpp"

namespace zentu::posture {

namespace fs = std::filesystem;

PostureReport run_doctor(const fs::path& workspace, const std::optional<fs::path>& state_dir) {
  PostureReport report;
  std::vector<McpServerRecord> servers = discovery::discover_mcp_servers(workspace);
  // Shown names are masked before anything uses them, so that subjects, pin
  // keys and drift keys agree.
  for (auto& s : servers) s.name = redact::text(s.name);
  skills::ScanResult skill_scan = skills::scan_skills(workspace);
  for (const auto& s : servers)
    for (auto& f : discovery::assess_server(s)) report.findings.push_back(std::move(f));
  for (auto& f : skill_scan.findings) report.findings.push_back(std::move(f));
  // Has to run before the servers are moved into the report below, since drift is judged on their
  // unmasked values. Without a state directory there are no pins to compare with.
  if (state_dir)
    for (auto& f : pins::detect_drift(pins::load(*state_dir), servers)) report.findings.push_back(std::move(f));
  // Masked before sorting, so the order rests on the text that is shown.
  for (auto& f : report.findings) f = redact::finding(std::move(f));
  sort_findings(report.findings);

  report.servers.reserve(servers.size());
  // Moves each record out of the local list, so nothing after this loop may read servers.
  for (auto& s : servers) report.servers.push_back(redact::server(std::move(s)));
  sort_servers(report.servers);
  report.skills = std::move(skill_scan.skills);
  for (auto& k : report.skills) k.path = redact::text(k.path);
  report.generated_at = flight_recorder::now_rfc3339();
  report.workspace = redact::text(files::path_text(workspace));
  return report;
}

PostureReport scan_current_directory(std::string_view state_dir) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const std::string_view trimmed = util::unicode::trim(state_dir);
  std::optional<fs::path> dir;
  // A blank text leaves dir unset, which makes run_doctor skip the drift check.
  if (!trimmed.empty()) dir = fs::path(std::string(trimmed));
  return run_doctor(cwd, dir);
}

namespace {

// `text` followed by blanks up to `width` characters; longer texts whole.
void padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  std::size_t chars = 0;
  // Counts the bytes that start a UTF-8 character: "é" takes two bytes but one column, so byte
  // length would pad it too little.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
}

std::string_view label(Severity s) {
  switch (s) {
    case Severity::Critical: return "CRIT";
    case Severity::Warn: return "WARN";
    case Severity::Info: break;
  }
  return "INFO";
}

std::string launch_text(const McpServerRecord& s) {
  // With a URL, the command and arguments are not shown.
  if (!s.url.empty()) return std::string(util::unicode::trim(s.url));
  std::string text = s.command;
  text.push_back(' ');
  for (std::size_t i = 0; i < s.args.size(); ++i) {
    if (i) text.push_back(' ');
    text += s.args[i];
  }
  // Removes the blank left after a command without arguments: "npx " becomes "npx".
  return std::string(util::unicode::trim(text));
}

}  // namespace

std::string render_text(const PostureReport& r) {
  std::string out;
  out += "zentu doctor — agent posture report (" + r.generated_at + ")\n";
  out += "workspace: " + r.workspace + "\n";
  out += "\n";
  out += "MCP servers discovered: " + std::to_string(r.servers.size()) + "\n";
  for (const auto& s : r.servers) {
    out += "  [" + s.client + "] ";
    padded(out, s.name, 24);
    out.push_back(' ');
    padded(out, s.transport, 6);
    out.push_back(' ');
    out += launch_text(s);
    if (s.is_protected) out += "  (zentu-protected)";
    out += "\n";
    // The configuration digest shares this line, so it is left out too when the executable has no
    // digest.
    if (!s.executable_digest.empty())
      out += "      exec sha256: " + s.executable_digest + "  config: " + s.config_digest + "\n";
  }
  out += "\n";
  out += "Skill / instruction inputs: " + std::to_string(r.skills.size()) + "\n";
  for (const auto& k : r.skills) out += "  [" + k.kind + "] " + k.path + "\n";
  // Indexed by the number of the severity: 0 is info, 1 warn, 2 critical. Reordering the enum
  // would swap the totals, and a fourth value would write past the array.
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& f : r.findings) ++counts[static_cast<std::size_t>(f.severity)];
  out += "\n";
  out += "Findings: " + std::to_string(counts[2]) + " critical, " + std::to_string(counts[1]) + " warn, " +
         std::to_string(counts[0]) + " info\n";
  for (const auto& f : r.findings) {
    out += "  ";
    out += label(f.severity);
    out.push_back(' ');
    // Codes longer than 24 characters are kept whole and push the subject to the right.
    padded(out, f.code, 24);
    out += " " + f.subject + " — " + f.detail + "\n";
  }
  if (r.findings.empty()) out += "  no findings — posture looks clean\n";
  return out;
}

}  // namespace zentu::posture
