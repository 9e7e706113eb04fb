#include "policy/resolve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "policy/presets.hpp"
#include "util/unicode.hpp"

namespace zentu::policy {

namespace {

util::Result<std::string, std::string> read_file(const std::string& path) {
  auto os_error = [&](int err) { return util::unexpected("read " + path + ": " + std::strerror(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
  }
  ::close(fd);
  if (!util::unicode::is_valid_utf8(text))
    return util::unexpected("read " + path + ": stream did not contain valid UTF-8");
  return text;
}

// The policy file of a directory when it is a regular file.
std::optional<std::string> candidate(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  const std::filesystem::path p = std::filesystem::path(*dir) / kPolicyFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

}  // namespace

util::Result<PolicyFile, std::string> parse_policy_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return util::unexpected(text.error());
  auto file = parse_policy_yaml(*text);
  if (!file) return util::unexpected("parse " + path + ": " + file.error());
  if (file->version != 1)
    return util::unexpected(path + ": unsupported policy version " + std::to_string(file->version) + " (expected 1)");
  return file;
}

PolicyFile merge_policy(PolicyFile base, PolicyFile overlay) {
  PolicyFile merged;
  merged.version = base.version;
  merged.preset = (overlay.preset.empty() ? base.preset : overlay.preset) + "+workspace";
  merged.defaults = std::move(base.defaults);
  for (auto& [name, action] : overlay.defaults) merged.defaults.insert_or_assign(name, action);
  merged.rules = std::move(overlay.rules);
  merged.rules.insert(merged.rules.end(), std::make_move_iterator(base.rules.begin()),
                      std::make_move_iterator(base.rules.end()));
  return merged;
}

util::Result<ResolvedPolicy, std::string> resolve_policy(const std::optional<std::string>& workspace,
                                                         const std::optional<std::string>& state) {
  std::optional<PolicyFile> overlay;
  const auto workspace_path = candidate(workspace);
  if (workspace_path) {
    auto f = parse_policy_file(*workspace_path);
    if (!f) return util::unexpected(f.error());
    overlay = std::move(*f);
  }

  ResolvedPolicy resolved;
  std::optional<PolicyFile> state_file;
  if (auto state_path = candidate(state)) {
    resolved.sources.push_back(*state_path);
    auto f = parse_policy_file(*state_path);
    if (!f) return util::unexpected(f.error());
    state_file = std::move(*f);
  }

  if (!overlay) {
    resolved.document = state_file ? std::move(*state_file) : presets::developer();
    return resolved;
  }

  PolicyFile base;
  if (state_file) {
    base = *state_file;
  } else if (auto named = overlay->preset.empty() ? std::nullopt : presets::by_name(overlay->preset)) {
    base = std::move(*named);
  } else {
    base = presets::developer();
  }
  resolved.sources.push_back(*workspace_path);
  resolved.floor = state_file ? std::move(*state_file) : presets::developer();
  resolved.document = merge_policy(std::move(base), std::move(*overlay));
  return resolved;
}

}  // namespace zentu::policy
