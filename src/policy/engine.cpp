#include "policy/engine.hpp"

#include "policy/resolve.hpp"
#include "util/crypto.hpp"

namespace zentu::policy {

namespace {

// The first entry of `items` that the glob matches.
const std::string* first_match(const Glob& glob, const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (glob.matches(item)) return &item;
  return nullptr;
}

// Which conditions of a rule held, kept until the rule is known to match so
// that a rule that fails builds no text.
struct Hit {
  const std::string* path = nullptr;
  const std::string* domain = nullptr;
  const std::string* executable = nullptr;
};

// Tests the conditions the rule sets, in the order of the evidence; none when
// one fails or when the rule sets none.
std::optional<Hit> test(const CompiledRule& r, const PolicyContext& c) {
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
    if (!(hit.path = first_match(*r.path, c.paths))) return std::nullopt;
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

}  // namespace

util::Result<PolicyEngine, std::string> PolicyEngine::compile(PolicyFile file) {
  PolicyEngine engine;
  for (const Rule& rule : file.rules) {
    if (!rule.action) return util::unexpected("rule '" + rule.id + "' is missing an action (allow|deny|ask)");
    CompiledRule c{.id = rule.id,
                   .action = *rule.action,
                   .tool_class = rule.tool_class,
                   .server_digest = rule.server_digest,
                   .data_label = rule.data_label,
                   .reason = rule.reason};
    const std::pair<const std::optional<std::string>&, std::optional<Glob>&> globs[] = {
        {rule.tool, c.tool},     {rule.server, c.server},         {rule.path, c.path},
        {rule.domain, c.domain}, {rule.executable, c.executable},
    };
    for (const auto& [text, slot] : globs) {
      auto g = compile_glob(text, rule.id);
      if (!g) return util::unexpected(g.error());
      slot = std::move(*g);
    }
    auto& list = c.action == Action::Deny ? engine.deny_ : c.action == Action::Ask ? engine.ask_ : engine.allow_;
    list.push_back(std::move(c));
  }
  for (ToolClass::Value v : ToolClass::kAll) {
    auto it = file.defaults.find(std::string(ToolClass(v).as_str()));
    engine.class_defaults_[v] = it == file.defaults.end() ? Action(Action::Ask) : it->second;
  }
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
  engine->revision_ = util::crypto::sha256_hex(engine->source_.to_compact_json() + base->source_.to_compact_json());
  engine->floor_ = std::make_shared<const PolicyEngine>(std::move(*base));
  return engine;
}

PolicyDecision PolicyEngine::evaluate_own(const PolicyContext& context) const {
  for (const auto* list : {&deny_, &ask_, &allow_}) {
    for (const CompiledRule& rule : *list) {
      if (auto hit = test(rule, context)) return decide(rule, *hit, context);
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

PolicyDecision PolicyEngine::evaluate(const PolicyContext& context) const {
  PolicyDecision decision = evaluate_own(context);
  if (floor_ && decision.action != Action::Deny) {
    PolicyDecision floor = floor_->evaluate(context);
    if (floor.action.strictness() > decision.action.strictness()) return floor;
  }
  return decision;
}

util::Result<PolicyEngine, std::string> load_policy(const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& state) {
  auto resolved = resolve_policy(workspace, state);
  if (!resolved) return util::unexpected(resolved.error());
  if (resolved->floor) return PolicyEngine::compile_layered(std::move(resolved->document), std::move(*resolved->floor));
  return PolicyEngine::compile(std::move(resolved->document));
}

}  // namespace zentu::policy
