#pragma once
// The tool policy as data: the document of zentu-policy.yaml, its reader and
// its three written forms (YAML for people, pretty JSON for `policy show
// --json`, compact JSON as the input of the policy revision).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zentu::policy {

// The decision of a rule or of a class default.
class Action {
 public:
  enum Value : std::uint8_t { Allow = 0, Deny = 1, Ask = 2 };

  constexpr Action(Value v = Ask) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "allow", "deny", "ask".
  std::string_view as_str() const;
  // Exactly one of the three lower-case names.
  static std::optional<Action> from_name(std::string_view name);
  // deny > ask > allow.
  constexpr int strictness() const { return v_ == Deny ? 2 : v_ == Ask ? 1 : 0; }

 private:
  Value v_;
};

// The risk class of a tool.
class ToolClass {
 public:
  enum Value : std::uint8_t { ReadOnly = 0, Write, Destructive, Credential, Network, Exec, Unknown };
  static constexpr std::array<Value, 7> kAll = {ReadOnly, Write, Destructive, Credential, Network, Exec, Unknown};

  constexpr ToolClass(Value v = Unknown) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The snake_case name: "read_only", "write", ..., "unknown".
  std::string_view as_str() const;
  // Exactly one of the seven names, as the policy file writes them.
  static std::optional<ToolClass> from_name(std::string_view name);
  // A class typed by a user: trimmed (Unicode white space), ASCII letters
  // lower-cased, "-" read as "_"; "read" and "readonly" also give read_only.
  static std::optional<ToolClass> parse(std::string_view text);

 private:
  Value v_;
};

// The most rules a policy may hold, in a file and once layered, counted
// after YAML aliases are expanded.
inline constexpr std::size_t kMaxRules = 1000;

// One rule of the policy. `tool_class` is the document's `class` field.
struct Rule {
  std::string id;
  std::optional<Action> action;  // absent: refused when the policy is compiled
  std::optional<std::string> tool;
  std::optional<std::string> server;
  std::optional<ToolClass> tool_class;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<std::string> executable;
  std::optional<std::string> server_digest;
  std::optional<std::string> data_label;
  std::optional<std::string> reason;

  bool operator==(const Rule&) const = default;
};

// The policy document. `defaults` keys are free text (only the seven class
// names are ever looked up); the map keeps them in ascending byte order.
struct PolicyFile {
  std::uint32_t version = 1;
  std::string preset;
  std::map<std::string, Action> defaults;
  std::vector<Rule> rules;

  bool operator==(const PolicyFile&) const = default;

  // Block-style YAML that reads back to the same document, by this reader
  // and by YAML 1.1 readers alike.
  std::string to_yaml() const;
  // Two-space pretty JSON, members in the document's order.
  std::string to_pretty_json() const;
  // JSON without white space: the bytes the policy revision digests.
  std::string to_compact_json() const;
};

// Reads a policy document from YAML text (flow style and JSON text too).
// Errors name the first fault met and where it is ("missing field `version`
// at line 1 column 1"); a value of the wrong kind is named by its kind only
// ("invalid type: a string, expected struct PolicyFile"), never by its text.
util::Result<PolicyFile, std::string> parse_policy_yaml(std::string_view text);

}  // namespace zentu::policy
