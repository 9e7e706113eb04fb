/*
 * Compiles a policy document into three rule lists, one per action, and answers each tool call
 * from them. A call is tested against the deny list, then ask, then allow; the first rule that
 * matches gives the decision, and if none does the default of the tool's class applies. Loading
 * runs in a fixed order: resolve the documents, compile them with or without a floor, then hand
 * the engine its site, which holds the home directory and guarded files that evaluation reads.
 * Evaluation expands the call's paths once and uses that list for the guard, the policy's own
 * rules and the floor. The floor can only make a decision stricter.
 */
#include "policy/engine.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "policy/features.hpp"
#include "policy/resolve.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::policy {

namespace {

// The first entry of `items` that the glob matches.
const std::string* first_match(const Glob& glob, const std::vector<std::string>& items) {
  // The result points into `items`, so that vector must outlive it. An empty list gives null,
  // which makes a rule with a domain or executable condition fail for a call that carries none.
  for (const auto& item : items)
    if (glob.matches(item)) return &item;
  return nullptr;
}

// Which conditions of a rule held, kept until the rule is known to match so
// that a rule that fails builds no text.
struct Hit {
  // These point into the context or the expanded path list of the current evaluation and must not
  // be kept beyond it. Each is set whenever its condition is part of a matching rule, which is why
  // the reason text can dereference it after checking only the rule.
  const std::string* path = nullptr;
  const std::string* domain = nullptr;
  const std::string* executable = nullptr;
};

// The first path that the rule's path glob matches, else the first that one
// of its parent globs matches (a directory holding what the rule names).
const std::string* path_match(const CompiledRule& r, const std::vector<std::string>& paths) {
  // The full glob is tried on every path before any parent glob, so an exact hit is the one
  // reported even when an earlier path matches a parent. Parent globs are filled at compile time
  // and stay empty for allow rules.
  if (const std::string* hit = first_match(*r.path, paths)) return hit;
  for (const Glob& parent : r.path_parents)
    if (const std::string* hit = first_match(parent, paths)) return hit;
  return nullptr;
}

// Tests the conditions the rule sets, in the order of the evidence; none when
// one fails or when the rule sets none. `paths` are the path forms of the
// call.
std::optional<Hit> test(const CompiledRule& r, const PolicyContext& c, const std::vector<std::string>& paths) {
  // Conditions are joined by "and", while the entries of a list are joined by "or": one matching
  // path or domain is enough. This flag records that at least one condition was tested, since a
  // rule without conditions would otherwise match every call.
  bool any = false;
  Hit hit;
  if (r.tool) {
    if (!r.tool->matches(c.tool)) return std::nullopt;
    any = true;
  }
  if (r.server) {
    if (!r.server->matches(c.server)) return std::nullopt;
    any = true;
  }
  if (r.tool_class) {
    if (*r.tool_class != c.tool_class) return std::nullopt;
    any = true;
  }
  if (r.path) {
    // The single "=" is intended: it stores the matched path and tests it for null in one step.
    if (!(hit.path = path_match(r, paths))) return std::nullopt;
    any = true;
  }
  if (r.domain) {
    if (!(hit.domain = first_match(*r.domain, c.domains))) return std::nullopt;
    any = true;
  }
  if (r.executable) {
    if (!(hit.executable = first_match(*r.executable, c.executables))) return std::nullopt;
    any = true;
  }
  if (r.server_digest) {
    if (*r.server_digest != c.server_digest) return std::nullopt;
    any = true;
  }
  if (r.data_label) {
    bool carried = false;
    for (const auto& label : c.data_labels) carried = carried || label == *r.data_label;
    if (!carried) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return hit;
}

// Builds the reason from the conditions the rule sets, in the order they were tested, joined by ";
// ", with the rule's own text last. A rule with tool glob "ba*" and class exec gives "tool 'bash'
// matches 'ba*'; class is 'exec'". Call it only with the hit returned for the same rule, because
// the pointers are dereferenced unchecked.
PolicyDecision decide(const CompiledRule& r, const Hit& hit, const PolicyContext& c) {
  std::string reason;
  auto add = [&](std::initializer_list<std::string_view> parts) {
    if (!reason.empty()) reason += "; ";
    for (auto p : parts) reason += p;
  };
  if (r.tool) add({"tool '", c.tool, "' matches '", r.tool->source(), "'"});
  if (r.server) add({"server '", c.server, "' matches '", r.server->source(), "'"});
  if (r.tool_class) add({"class is '", r.tool_class->as_str(), "'"});
  if (r.path) add({"path '", *hit.path, "' matches '", r.path->source(), "'"});
  if (r.domain) add({"domain '", *hit.domain, "' matches '", r.domain->source(), "'"});
  if (r.executable) add({"executable '", *hit.executable, "' matches '", r.executable->source(), "'"});
  if (r.server_digest) add({"server digest '", *r.server_digest, "'"});
  if (r.data_label) add({"session carries data label '", *r.data_label, "'"});
  if (r.reason) {
    reason += " \xE2\x80\x94 ";  // em dash
    reason += *r.reason;
  }
  return {r.action, r.id, std::move(reason)};
}

// Whether a glob component holds no wildcard.
bool is_literal_component(std::string_view component) {
  // Empty components come from a leading or doubled slash. Refusing them keeps "/etc" from
  // yielding an empty parent glob.
  if (component.empty()) return false;
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char ch = component[i];
    if (ch == '\\') {
      // The escaped character is skipped, so "\*" counts as literal text.
      ++i;
    } else if (ch == '*' || ch == '?' || ch == '[' || ch == '{') {
      return false;
    }
  }
  return true;
}

// The glob with one or more trailing components removed, longest first,
// where what remains ends in a literal component (so "**/.ssh/**" gives
// "**/.ssh", and "**/*.pem" nothing). A remainder that ended in a wildcard
// would match far more than the folders around what the glob names, since
// "*" crosses "/". Components end at each "/" outside a class, a brace group
// or an escape.
std::vector<std::string> parent_globs(std::string_view glob) {
  std::vector<std::size_t> slashes;
  int braces = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char ch = glob[i];
    if (ch == '\\') {
      ++i;
    } else if (in_class) {
      if (ch == ']') in_class = false;
    } else if (ch == '[') {
      in_class = true;
      // Steps over the negation mark first, so that a "]" right after it is still seen as a member
      // and does not close the class.
      if (i + 1 < glob.size() && (glob[i + 1] == '!' || glob[i + 1] == '^')) ++i;
      if (i + 1 < glob.size() && glob[i + 1] == ']') ++i;  // a leading "]" is a member
    } else if (ch == '{') {
      ++braces;
    } else if (ch == '}') {
      // A stray "}" must not take the depth below zero, or no later slash would count as a
      // separator.
      if (braces > 0) --braces;
    } else if (ch == '/' && braces == 0) {
      slashes.push_back(i);
    }
  }
  std::vector<std::string> out;
  // Runs from the last slash to the first, which gives the longest parent first. The test before
  // the decrement lets the unsigned index stop at zero.
  for (std::size_t k = slashes.size(); k-- > 0;) {
    const std::size_t start = k == 0 ? 0 : slashes[k - 1] + 1;
    if (is_literal_component(glob.substr(start, slashes[k] - start))) out.emplace_back(glob.substr(0, slashes[k]));
  }
  return out;
}

// Whether `path` is `dir` or lies below it.
bool is_within(std::string_view path, std::string_view dir) {
  // An empty directory is a prefix of everything and would hold every absolute path, so an unset
  // state directory has to be turned away here.
  if (dir.empty() || !path.starts_with(dir)) return false;
  // The byte after the prefix must be a slash, so "/a/st" holds "/a/st/x" but not "/a/state". The
  // last test covers a directory that itself ends in a slash, such as "/".
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

// A path made absolute and without "." and ".." components or repeated "/".
std::string normal_form(std::string_view absolute) {
  // Works on the text alone, so the path need not exist. "/a/b/../c//d/." becomes "/a/c/d", and a
  // ".." at the root is dropped.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    std::size_t slash = absolute.find('/', start);
    if (slash == std::string_view::npos) slash = absolute.size();
    const std::string_view part = absolute.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

// Gives each path as written, followed by its normal absolute form where one can be built and
// differs. Globs can thus match either spelling: "~/.ssh/id" with home "/home/u" also yields
// "/home/u/.ssh/id". The normal form comes after the written one, which callers passing a single
// path rely on.
std::vector<std::string> path_forms(const std::vector<std::string>& paths, std::string_view cwd,
                                    std::string_view home) {
  std::vector<std::string> forms;
  forms.reserve(paths.size() * 2);
  for (const std::string& p : paths) {
    forms.push_back(p);
    std::string absolute;
    if (auto file = file_url_path(p)) {
      absolute = std::move(*file);
    } else if (p.starts_with("/")) {
      absolute = p;
    } else if ((p == "~" || p.starts_with("~/")) && home.starts_with("/")) {
      // Dropping only the "~" keeps the slash that follows it as the separator.
      absolute = std::string(home) + p.substr(1);
    } else if (!p.starts_with("~") && cwd.starts_with("/")) {
      absolute = std::string(cwd) + "/" + p;
    } else {
      // Without a usable home or working directory, or for a form like "~name/x", the path is
      // matched only as written.
      continue;
    }
    std::string normal = normal_form(absolute);
    if (normal != p) forms.push_back(std::move(normal));
  }
  return forms;
}

util::Result<PolicyEngine, std::string> PolicyEngine::compile(PolicyFile file) {
  // This limit and the glob size limit are checked before any rule is compiled, so their errors
  // come ahead of a missing action or a bad glob.
  if (file.rules.size() > kMaxRules)
    return util::unexpected("policy too large: " + std::to_string(file.rules.size()) + " rules (at most " +
                            std::to_string(kMaxRules) + ")");
  // Counted before anything is compiled, so an oversized policy costs
  // nothing but this sum.
  std::size_t glob_bytes = 0;
  for (const Rule& rule : file.rules) {
    for (const auto* glob : {&rule.tool, &rule.server, &rule.path, &rule.domain, &rule.executable})
      if (*glob) glob_bytes += (*glob)->size();
    // Parent globs are counted because they are compiled as well: a deny on "/a/b/c" adds "/a/b"
    // and "/a" to the sum. The condition must stay in step with the one that compiles them below.
    if (rule.path && rule.action != Action::Allow)
      for (const std::string& parent : parent_globs(*rule.path)) glob_bytes += parent.size();
    if (glob_bytes > kMaxGlobBytesTotal) break;
  }
  if (glob_bytes > kMaxGlobBytesTotal)
    return util::unexpected("policy too large: its globs hold more than " + std::to_string(kMaxGlobBytesTotal) +
                            " bytes");
  PolicyEngine engine;
  for (const Rule& rule : file.rules) {
    if (!rule.action) return util::unexpected("rule '" + rule.id + "' is missing an action (allow|deny|ask)");
    CompiledRule c{.id = rule.id,
                   .action = *rule.action,
                   .tool_class = rule.tool_class,
                   .server_digest = rule.server_digest,
                   .data_label = rule.data_label,
                   .reason = rule.reason};
    // The pairs hold references, so assigning to a slot fills the compiled rule directly. A new
    // glob field needs an entry here and in the size sum above.
    const std::pair<const std::optional<std::string>&, std::optional<Glob>&> globs[] = {
        {rule.tool, c.tool},     {rule.server, c.server},         {rule.path, c.path},
        {rule.domain, c.domain}, {rule.executable, c.executable},
    };
    for (const auto& [text, slot] : globs) {
      auto g = compile_glob(text, rule.id);
      if (!g) return util::unexpected(g.error());
      slot = std::move(*g);
    }
    if (c.path && c.action != Action::Allow) {
      // Only rules that hold a call back see a directory as its contents: an
      // allow rule for a file says nothing about the folder around it.
      for (const std::string& parent : parent_globs(*rule.path)) {
        auto g = Glob::compile(parent);
        if (g) c.path_parents.push_back(std::move(*g));
      }
    }
    // Rules keep document order within their list, but the lists are tried by strictness. An allow
    // rule written first therefore does not override a later deny that also matches.
    auto& list = c.action == Action::Deny ? engine.deny_ : c.action == Action::Ask ? engine.ask_ : engine.allow_;
    list.push_back(std::move(c));
  }
  for (ToolClass::Value v : ToolClass::kAll) {
    // Every class gets a slot, with ask where the document names no default, so the later lookup
    // by class needs no check. Keys that are not class names are ignored.
    auto it = file.defaults.find(std::string(ToolClass(v).as_str()));
    engine.class_defaults_[v] = it == file.defaults.end() ? Action(Action::Ask) : it->second;
  }
  // Must run before the document is moved away on the next step.
  engine.revision_ = util::crypto::sha256_hex(file.to_compact_json());
  engine.source_ = std::move(file);
  return engine;
}

util::Result<PolicyEngine, std::string> PolicyEngine::compile_layered(PolicyFile layered, PolicyFile floor) {
  // The layered rules come first, so their fault is the one reported.
  auto engine = compile(std::move(layered));
  if (!engine) return util::unexpected(engine.error());
  auto base = compile(std::move(floor));
  if (!base) return util::unexpected(base.error());
  // Covers both documents, so a change in either the layers or the floor gives a new revision. It
  // has to be computed before the floor engine is moved into its shared pointer.
  engine->revision_ = util::crypto::sha256_hex(engine->source_.to_compact_json() + base->source_.to_compact_json());
  engine->floor_ = std::make_shared<const PolicyEngine>(std::move(*base));
  return engine;
}

// Uses only this engine's rules and defaults; the guard and the floor are applied by the caller.
// `paths` must already be the expanded forms.
PolicyDecision PolicyEngine::evaluate_own(const PolicyContext& context, const std::vector<std::string>& paths) const {
  for (const auto* list : {&deny_, &ask_, &allow_}) {
    for (const CompiledRule& rule : *list) {
      if (auto hit = test(rule, context, paths)) return decide(rule, *hit, context);
    }
  }
  const Action action = class_defaults_[context.tool_class];
  const std::string_view name = context.tool_class.as_str();
  PolicyDecision d;
  d.action = action;
  d.rule_id = "default:";
  d.rule_id += name;
  d.reason = "no rule matched; class '";
  d.reason += name;
  d.reason += "' defaults to ";
  d.reason += action.as_str();
  return d;
}

std::optional<PolicyDecision> PolicyEngine::guard(const PolicyContext& context,
                                                  const std::vector<std::string>& paths) const {
  if (!site_.guard || (context.tool_class != ToolClass::Write && context.tool_class != ToolClass::Exec))
    return std::nullopt;
  // The agent's project settings where the tool runs, besides those where
  // the policy was loaded.
  std::string here;
  // A working directory of "/work/app" gives "/work/app/.claude/". The root already ends in a
  // slash and gets no second one. If the directory is not absolute the prefix stays empty and this
  // check is skipped.
  if (context.cwd.starts_with("/")) {
    here = normal_form(context.cwd);
    if (here != "/") here += '/';
    here += ".claude/";
  }
  for (const std::string& path : paths) {
    bool own = is_within(path, site_.state_dir);
    for (const std::string& file : site_.settings_files) own = own || path == file;
    if (!here.empty() && path.starts_with(here)) {
      // The whole remainder must equal a settings name, so neither "settings.json.bak" nor a file
      // in a subfolder counts.
      const std::string_view name = std::string_view(path).substr(here.size());
      own = own || name == "settings.json" || name == "settings.local.json";
    }
    if (!own) continue;
    return PolicyDecision{*site_.guard, std::string(kGuardRuleId),
                          "path '" + path + "' is a file of the guard itself \xE2\x80\x94 " +
                              std::string(kGuardReason)};
  }
  return std::nullopt;
}

PolicyDecision PolicyEngine::evaluate(const PolicyContext& context) const {
  const std::vector<std::string> paths = path_forms(context.paths, context.cwd, site_.home);
  // The guard's own files come first: no rule of a policy lifts it.
  std::optional<PolicyDecision> held = guard(context, paths);
  if (held && held->action == Action::Deny) return std::move(*held);
  PolicyDecision decision = evaluate_own(context, paths);
  // A deny cannot be made stricter, so the floor is not consulted then.
  if (floor_ && decision.action != Action::Deny) {
    PolicyDecision floor = floor_->evaluate_own(context, paths);
    // On a tie the policy's own decision and rule id are kept. A floor without a matching rule
    // still answers with its class default, so a default of ask turns an allow into an ask.
    if (floor.action.strictness() > decision.action.strictness()) decision = std::move(floor);
  }
  // A guard that asks yields to a deny from the rules or the floor, but replaces any milder
  // decision along with its reason.
  if (held && decision.action != Action::Deny) return std::move(*held);
  return decision;
}

void PolicyEngine::set_site(const PolicySite& site) {
  site_ = site;
  if (floor_) {
    // The floor is shared and const, so it is copied, changed and swapped in. Other engines
    // holding the old floor keep their own site.
    auto floor = std::make_shared<PolicyEngine>(*floor_);
    floor->site_ = site;
    floor_ = std::move(floor);
  }
}

namespace {

std::string process_home() {
  const char* home = std::getenv("HOME");
  // An unset or blank HOME becomes an empty string, which leaves "~" paths unexpanded and adds no
  // settings file under home.
  if (home == nullptr || util::unicode::is_blank(home)) return {};
  return home;
}

}  // namespace

const std::string& process_working_directory() {
  // Read once on first use, so a later change of directory is not seen. On failure the result is
  // empty, and relative paths then get no absolute form.
  static const std::string cwd = [] {
    std::error_code ec;
    const auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
  }();
  return cwd;
}

util::Result<PolicyEngine, std::string> load_policy(const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& state) {
  auto resolved = resolve_policy(workspace, state);
  if (!resolved) return util::unexpected(resolved.error());
  const std::optional<Action> guard = resolved->guard;
  auto engine = resolved->floor
                    ? PolicyEngine::compile_layered(std::move(resolved->document), std::move(*resolved->floor))
                    : PolicyEngine::compile(std::move(resolved->document));
  if (!engine) return engine;

  PolicySite site;
  site.home = process_home();
  site.guard = guard;
  const std::string cwd = process_working_directory();
  // Takes the last form, which is the normal one if it was built and otherwise the path as given;
  // there is always at least one. The guard compares these strings with call paths normalised the
  // same way, so both sides must go through the same function.
  auto absolute = [&](const std::string& path) { return path_forms({path}, cwd, site.home).back(); };
  if (state && !state->empty()) site.state_dir = absolute(*state);
  if (!site.home.empty()) site.settings_files.push_back(absolute(site.home + "/.claude/settings.json"));
  const std::string ws = workspace && !workspace->empty() ? *workspace : std::string(".");
  site.settings_files.push_back(absolute(ws + "/.claude/settings.json"));
  site.settings_files.push_back(absolute(ws + "/.claude/settings.local.json"));
  engine->set_site(site);
  return engine;
}

}  // namespace zentu::policy
