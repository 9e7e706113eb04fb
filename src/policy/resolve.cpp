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
  if (!dir || dir->empty()) return std::nullopt;
  const std::filesystem::path p = std::filesystem::path(*dir) / kPolicyFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return same && !ec;
}

// The guard's answer under a preset label: none under observe, deny under
// locked-down, else ask.
std::optional<Action> guard_under(std::string_view label) {
  if (label == "observe") return std::nullopt;
  if (label == "locked-down" || label == "locked_down") return Action::Deny;
  return Action::Ask;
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
  auto state_path = candidate(state);
  // The agent can write the workspace file: it is never its own floor.
  if (state_path && workspace_path && same_file(*state_path, *workspace_path)) state_path.reset();
  if (state_path) {
    resolved.sources.push_back(*state_path);
    auto f = parse_policy_file(*state_path);
    if (!f) return util::unexpected(f.error());
    state_file = std::move(*f);
  }

  if (state_file) resolved.guard = guard_under(state_file->preset);
  if (!overlay) {
    resolved.document = state_file ? std::move(*state_file) : presets::developer();
    return resolved;
  }
  // A workspace file may make the guard stricter, never looser.
  if (guard_under(overlay->preset) == Action::Deny) resolved.guard = Action::Deny;

  PolicyFile base;
  if (state_file) {
    base = *state_file;
  } else if (auto named = overlay->preset.empty() ? std::nullopt : presets::by_name(overlay->preset);
             named && named->preset == "locked-down") {
    base = std::move(*named);  // the workspace file may choose a stricter base, never a looser one
  } else {
    base = presets::developer();
  }
  resolved.sources.push_back(*workspace_path);
  resolved.floor = state_file ? std::move(*state_file) : presets::developer();
  // The label says what decides: the base, whatever the workspace file calls
  // itself.
  overlay->preset.clear();
  resolved.document = merge_policy(std::move(base), std::move(*overlay));
  // The floor's defaults hold in the document too, so that what is shown is
  // what decides a call that no rule matches.
  for (ToolClass::Value c : ToolClass::kAll) {
    const std::string name(ToolClass(c).as_str());
    auto action_in = [&](const PolicyFile& f) {
      auto it = f.defaults.find(name);
      return it == f.defaults.end() ? Action(Action::Ask) : it->second;
    };
    const Action own = action_in(resolved.document), floor = action_in(*resolved.floor);
    if (floor.strictness() > own.strictness()) resolved.document.defaults.insert_or_assign(name, floor);
  }
  return resolved;
}

}  // namespace zentu::policy
