/*
 * Finds the client configuration to work on, then lets mcp::protect rewrite or restore it and
 * prints what was done to each server. Both directions choose the file through choose_config, so
 * the same --config or working directory leads them to the same candidates. The repin command
 * needs no configuration file and works on the state directory alone.
 */
#include "entry/protect.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "mcp/pin.hpp"
#include "mcp/protect.hpp"

namespace zentu::entry {

namespace fs = std::filesystem;

namespace {

// --config as given, else the first candidate of the working directory that
// exists; none (after saying so) when there is none.
std::optional<fs::path> choose_config(Args args) {
  // An explicit path is returned without testing that it exists, so a wrong one is reported by the
  // protect or unprotect call and never replaced by a candidate.
  if (auto given = flag_value(args, "--config")) return fs::path(*given);
  const auto candidates = mcp::protect::default_config_candidates(current_dir_text());
  for (const auto& c : candidates) {
    std::error_code ec;
    // The error_code overload does not throw: a candidate that cannot be examined counts as absent
    // and the search goes on. Order matters, since the first hit wins.
    if (fs::exists(c, ec)) return c;
  }
  std::string looked;
  for (const auto& c : candidates) {
    // The separator goes before each name but the first, giving "a, b" with no trailing comma.
    if (!looked.empty()) looked += ", ";
    looked += c.string();
  }
  std::cerr << "no MCP config found; pass --config <path> (looked for: " << looked << ")\n";
  return std::nullopt;
}

}  // namespace

int cmd_protect(Args args, bool restore) {
  const auto config = choose_config(args);
  // choose_config has already printed the reason.
  if (!config) return 1;
  if (restore) {
    if (auto done = mcp::protect::unprotect(*config); !done) {
      std::cerr << done.error() << "\n";
      return 1;
    }
    std::cout << "restored " << config->string() << " from backup\n";
    return 0;
  }
  auto report = mcp::protect::protect(*config, executable_path_text());
  if (!report) {
    std::cerr << report.error() << "\n";
    return 1;
  }
  std::cout << "wrapped " << report->wrapped.size() << " server(s) in " << config->string()
            << " (backup: " << report->backup << ")\n";
  for (const auto& name : report->wrapped) std::cout << "  protected: " << name << "\n";
  for (const auto& name : report->skipped)
    std::cout << "  skipped (already protected / no launch info): " << name << "\n";
  for (const auto& name : report->with_headers)
    std::cout << "  left unprotected (remote server with headers, which mcp-wrap cannot send): " << name << "\n";
  return 0;
}

int cmd_mcp(Args args) {
  if (args.empty() || args[0] != "repin") {
    std::cerr << "usage: zentu-proxy mcp repin --server <name>\n";
    return 1;
  }
  const auto server = flag_value(args, "--server");
  if (!server) {
    std::cerr << "mcp repin: --server <name> is required\n";
    return 1;
  }
  auto cleared = mcp::pin::repin_server(client_state_dir(), *server);
  if (!cleared) {
    std::cerr << "repin failed: " << cleared.error() << "\n";
    return 1;
  }
  // The result itself says whether the operation worked, and the value inside it whether there
  // were pins to clear. Having none is still a success, so repeating the command is harmless to a
  // script.
  if (*cleared)
    std::cout << "cleared tool pins for '" << *server << "' \xE2\x80\x94 next tools/list re-pins current metadata\n";
  else std::cout << "no tool pins recorded for '" << *server << "' (nothing to clear)\n";
  return 0;
}

}  // namespace zentu::entry
