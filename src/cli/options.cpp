/*
 * Finds options by scanning the arguments for exact matches, and works out the state directory,
 * current directory and executable path, each with a fallback.
 */
#include "cli/options.hpp"

#include <filesystem>
#include <system_error>

#include "config/config.hpp"

namespace zentu::cli {

std::optional<std::string> flag_value(Args args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      // The first match decides: for "--a x --a y" the value of "--a" is "x".
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_switch(Args args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::string client_state_dir() {
  // Empty means unset: an empty directory would make the workspace file
  // stand in for the user's own policy.
  if (auto v = config::env_text("ZENTU_STATE_DIR"); v && !v->empty()) return *v;
  return config::default_state_dir();
}

std::string current_dir_text() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

std::string executable_path_text() {
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the error code leads to the fallback name
  // without an exception.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec || p.empty() ? std::string("zentu-proxy") : p.string();
}

}  // namespace zentu::cli
