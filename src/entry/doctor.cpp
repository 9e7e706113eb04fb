/*
 * Examines the workspace once, then pins the servers found if asked, prints the report and derives
 * the exit status from its findings.
 */
#include "entry/doctor.hpp"

#include <iostream>

#include "posture/doctor.hpp"
#include "posture/pins.hpp"

namespace zentu::entry {

int cmd_doctor(Args args) {
  const std::string workspace = flag_value(args, "--workspace").value_or(current_dir_text());
  const bool pin = has_switch(args, "--pin");
  const bool as_json = has_switch(args, "--json");
  const std::filesystem::path state_dir = client_state_dir();

  const posture::PostureReport report = posture::run_doctor(workspace, state_dir);
  // The report is already complete, so pinning changes nothing in it. A failed write returns
  // before the report is printed. Both messages go to standard error, which keeps the --json
  // output parseable.
  if (pin) {
    auto pinned = posture::pins::pin_servers(state_dir, report.servers);
    if (!pinned) {
      std::cerr << "failed to write pins: " << pinned.error() << "\n" << std::flush;
      return 1;
    }
    std::cerr << "pinned " << *pinned << " server baseline(s) → " << posture::pins::pins_path(state_dir).string()
              << "\n"
              << std::flush;
  }
  if (as_json) std::cout << posture::report_json(report) << "\n";
  else std::cout << posture::render_text(report);
  std::cout << std::flush;

  // One critical finding is enough, even when --pin has just succeeded.
  for (const auto& f : report.findings)
    if (f.severity == posture::Severity::Critical) return 2;
  return 0;
}

}  // namespace zentu::entry
