/*
 * Implements three actions that share the working directory and the client state directory as the
 * places a policy is looked up. One writes a preset to a new file, one prints the policy in force,
 * and one builds a context from options and asks the engine for a decision. Results go to standard
 * output and errors to standard error, so the output can be redirected or parsed. The exit status
 * carries the decision in the last case.
 */
#include "entry/policy.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "json/json.hpp"
#include "policy/engine.hpp"
#include "policy/features.hpp"
#include "policy/presets.hpp"
#include "policy/resolve.hpp"
#include "util/file.hpp"

namespace zentu::entry {

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  zentu-proxy policy init [--preset observe|developer|locked-down] [--path <file>]\n"
    "  zentu-proxy policy show [--json]\n"
    "  zentu-proxy policy check --tool <name> [--server s] [--class c] [--path p] [--url u] [--exec e] [--label l] "
    "[--json]\n";

// A value echoed on one line of the text output: control characters (C0,
// DEL, C1) written as escapes, so no value can start a line of its own.
std::string one_line(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, and the range tests
    // below would then go wrong.
    const auto b = static_cast<unsigned char>(value[i]);
    char buf[16];
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      // Two hex digits hold any byte: 0x1B becomes \x1B and DEL becomes \x7F.
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else if (b == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(value[++i]));
      out += buf;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

int init(Args args) {
  const std::string name = flag_value(args, "--preset").value_or("developer");
  const auto preset = policy::presets::by_name(name);
  if (!preset) {
    std::cerr << "unknown preset '" << name << "' (observe | developer | locked-down)\n";
    return 1;
  }
  const std::string path = flag_value(args, "--path").value_or(std::string(policy::kPolicyFileName));
  // Shared by the early test and the failed creation, so both ways of finding an existing file
  // give the same message and status.
  auto refuse = [&] {
    std::cerr << path << " already exists \xE2\x80\x94 refusing to overwrite\n";
    return 1;
  };
  struct stat st {};
  // An early answer for the common case only. Any stat failure, not just a missing file, goes on
  // to create_new, which has the final say and reports the real error.
  if (::stat(path.c_str(), &st) == 0) return refuse();

  const std::string content = "# zentu-policy.yaml \xE2\x80\x94 deny-first agent action policy (preset: " + name +
                              ")\n"
                              "# Precedence: deny > ask > allow > per-class defaults. "
                              "Docs: docs/security/THREAT-MODEL.md\n" +
                              preset->to_yaml();
  if (auto made = util::file::create_new(path, content); !made) {
    if (made.error() == std::errc::file_exists) return refuse();  // appeared since, or a dangling link
    std::cerr << "write " << path << ": " << made.error().message() << "\n";
    return 1;
  }
  std::cout << "wrote " << path << " (preset: " << name << ")\n";
  return 0;
}

int show(Args args) {
  auto resolved = policy::resolve_policy(current_dir_text(), client_state_dir());
  if (!resolved) {
    std::cerr << "policy show failed: " << resolved.error() << "\n";
    return 1;
  }
  if (has_switch(args, "--json")) {
    std::cout << resolved->document.to_pretty_json() << "\n";
    return 0;
  }
  // The origin of the policy goes to standard error as comment lines, so standard output holds the
  // YAML alone and can be redirected into a file. With --json this part is not reached.
  if (resolved->sources.empty()) {
    std::cerr << "# effective policy: built-in '" << resolved->document.preset << "' preset (no policy file found)\n";
  } else {
    std::cerr << "# effective policy (layered):\n";
    for (const auto& source : resolved->sources) std::cerr << "#   " << source << "\n";
  }
  std::cerr << std::flush;
  std::cout << resolved->document.to_yaml();
  return 0;
}

int check(Args args) {
  const auto tool = flag_value(args, "--tool");
  if (!tool) {
    std::cerr << "policy check: --tool <name> is required\n";
    return 1;
  }
  auto engine = policy::load_policy(current_dir_text(), client_state_dir());
  if (!engine) {
    std::cerr << "policy check: " << engine.error() << "\n";
    return 1;
  }

  policy::PolicyContext context;
  context.tool = *tool;
  context.cwd = current_dir_text();
  context.server = flag_value(args, "--server").value_or("");
  // Stays empty without --class, and the class is then worked out from the tool's name.
  std::optional<policy::ToolClass> given;
  if (auto c = flag_value(args, "--class")) given = policy::ToolClass::parse(*c);
  context.tool_class = given ? *given : policy::classify_tool(*tool);
  if (auto p = flag_value(args, "--path")) context.paths.push_back(*p);
  // The host as the tool path reads it from a call's arguments.
  if (auto u = flag_value(args, "--url")) context.domains.push_back(policy::url_host(*u));
  if (auto e = flag_value(args, "--exec")) context.executables.push_back(*e);
  context.server_digest = flag_value(args, "--server-digest").value_or("");
  // Collects every --label, unlike the options above, which give one value each: "--label a
  // --label b" adds both. The bound i + 1 keeps a final --label without a value from reading past
  // the end.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--label") context.data_labels.push_back(args[i + 1]);

  const policy::PolicyDecision decision = engine->evaluate(context);
  const std::string_view class_name = context.tool_class.as_str();
  if (has_switch(args, "--json")) {
    json::Value out = json::Value::object();
    out["action"] = decision.action.as_str();
    out["class"] = class_name;
    out["evidence"] = decision.reason;
    out["preset"] = engine->preset();
    out["rule_id"] = decision.rule_id;
    out["tool"] = context.tool;
    std::cout << json::to_pretty(out) << "\n";
  } else {
    std::string action(decision.action.as_str());
    // Right only for the letters a to z, which it shifts to upper case, so "deny" prints as DENY.
    // An action name with any other character would need a different conversion.
    for (char& c : action) c = static_cast<char>(c - 'a' + 'A');
    std::cout << "tool:     " << one_line(context.tool) << "\n"
              << "class:    " << class_name << "\n"
              << "policy:   " << one_line(engine->preset()) << "\n"
              << "decision: " << action << "\n"
              << "rule:     " << one_line(decision.rule_id) << "\n"
              << "evidence: " << one_line(decision.reason) << "\n";
  }
  // Anything but allow and ask ends in 2, so an action added without a case here is reported as
  // deny. Status 1 is also used for failures above, but those leave standard output empty.
  switch (decision.action) {
    case policy::Action::Allow: return 0;
    case policy::Action::Ask: return 1;
    case policy::Action::Deny: break;
  }
  return 2;
}

}  // namespace

int cmd_policy(Args args) {
  const std::string_view action = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (action == "init") return init(args);
  if (action == "show") return show(args);
  if (action == "check") return check(args);
  std::cerr << kUsage;
  return 1;
}

}  // namespace zentu::entry
