#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zentu::mcp::wrap {

// The options of `zentu-proxy mcp-wrap`.
struct WrapArgs {
  std::string name;
  std::optional<std::string> url;
  std::string session;
  std::vector<std::string> command;  // after the first "--"
  std::string state_dir;
  std::string cwd;
};

}  // namespace zentu::mcp::wrap
