#pragma once
// Which policy is in force: the policy files of the workspace and of the state
// directory, laid over a built-in preset.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/document.hpp"
#include "util/result.hpp"

namespace zentu::policy {

// The policy file's name in both directories.
inline constexpr std::string_view kPolicyFileName = "zentu-policy.yaml";

// Reads one policy file. Errors: "read {path}: {os error}" (also when the
// file is not UTF-8), "parse {path}: {reader error}", and "{path}:
// unsupported policy version {n} (expected 1)".
util::Result<PolicyFile, std::string> parse_policy_file(const std::string& path);

// The overlay laid over the base: the overlay's preset label (the base's when
// it has none) followed by "+workspace"; the base's defaults with the
// overlay's entries winning; the overlay's rules, then the base's; the
// base's version.
PolicyFile merge_policy(PolicyFile base, PolicyFile overlay);

struct ResolvedPolicy {
  PolicyFile document;               // the effective, layered policy
  std::vector<std::string> sources;  // the files read: state file, then workspace file
  // Set when a workspace file was laid over a base: the policy without it
  // (the state file, else the developer preset). The workspace file may be
  // written by the agent itself, so a layered decision is never looser than
  // this one's (see PolicyEngine::compile_layered).
  std::optional<PolicyFile> floor;
  // What a write to the guard's own files gets: ask, deny under a
  // locked-down policy, none under observe. Only the state file or a
  // stricter preset named by the workspace file sets it.
  std::optional<Action> guard = Action::Ask;
};

// The workspace file is written over a base: the state file when there is
// one (its preset is only a label), else the locked-down preset when the
// workspace file names it, else the developer preset. The document carries
// the base's label followed by "+workspace", and no class default looser
// than the floor's.
//
// A candidate is "zentu-policy.yaml" in a given directory (an empty text is
// no directory) when it is a regular file (links followed); a state file that
// is the workspace file itself is no candidate. A workspace file is read first, and its
// error returned at once.
util::Result<ResolvedPolicy, std::string> resolve_policy(const std::optional<std::string>& workspace,
                                                         const std::optional<std::string>& state);

}  // namespace zentu::policy
