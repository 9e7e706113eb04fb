/*
 * Turns policy text into a PolicyFile and writes one back as compact JSON, indented JSON or YAML.
 * parse_policy_yaml first adapts text that looks like JSON, parses it into a node tree and hands
 * the subtrees to the read_ functions; the first failure ends the work and travels up as a text
 * with its position. Known keys may appear once, while unknown keys in the document and in rules
 * are skipped. One table of optional rule fields drives the reader and the writers, so a field
 * added there is read and written in all forms.
 */
#include "policy/document.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include "json/json.hpp"
#include "policy/yaml_scalar.hpp"
#include "util/unicode.hpp"
#include "yaml/yaml.hpp"

namespace zentu::policy {

// ---- names ------------------------------------------------------------------

std::string_view Action::as_str() const {
  // Ask shares the final return, so a value outside the enumeration would also read as "ask".
  switch (v_) {
    case Allow: return "allow";
    case Deny: return "deny";
    case Ask: break;
  }
  return "ask";
}

// The match is exact: "Allow" or " allow" gives none.
std::optional<Action> Action::from_name(std::string_view name) {
  if (name == "allow") return Action(Allow);
  if (name == "deny") return Action(Deny);
  if (name == "ask") return Action(Ask);
  return std::nullopt;
}

std::string_view ToolClass::as_str() const {
  switch (v_) {
    case ReadOnly: return "read_only";
    case Write: return "write";
    case Destructive: return "destructive";
    case Credential: return "credential";
    case Network: return "network";
    case Exec: return "exec";
    case Unknown: break;
  }
  return "unknown";
}

std::optional<ToolClass> ToolClass::from_name(std::string_view name) {
  // Searches by comparing with as_str, so the spellings exist in one place. A class absent from
  // kAll could be written but not read back.
  for (Value v : kAll)
    if (ToolClass(v).as_str() == name) return ToolClass(v);
  return std::nullopt;
}

// The lenient counterpart of from_name: " Read-Only " is trimmed, lowered and has its hyphen
// replaced, giving "read_only". "read" and "readonly" are accepted as short forms.
std::optional<ToolClass> ToolClass::parse(std::string_view text) {
  std::string s = util::unicode::ascii_lower(util::unicode::trim(text));
  for (char& c : s)
    if (c == '-') c = '_';
  if (s == "read" || s == "readonly") return ToolClass(ReadOnly);
  return from_name(s);
}

// ---- the fields of a rule, in their written order -----------------------------

namespace {

using TextField = std::optional<std::string> Rule::*;

// Joins a written name to the member of Rule that stores it, so loops can handle the text fields
// alike. The class is an enumeration and needs its own branch wherever the table is used.
struct Field {
  std::string_view name;
  TextField text;  // null for `class`
};

// Every optional field after `action`, in the order all three forms write them.
constexpr std::array<Field, 9> kOptionalFields = {{
    {"tool", &Rule::tool},
    {"server", &Rule::server},
    {"class", nullptr},
    {"path", &Rule::path},
    {"domain", &Rule::domain},
    {"executable", &Rule::executable},
    {"server_digest", &Rule::server_digest},
    {"data_label", &Rule::data_label},
    {"reason", &Rule::reason},
}};

// The value of an optional field as written, none when absent.
std::optional<std::string_view> field_value(const Rule& r, const Field& f) {
  if (f.text == nullptr) {
    if (!r.tool_class) return std::nullopt;
    return r.tool_class->as_str();
  }
  // The returned view points into the rule, so the rule must outlive it and stay unchanged
  // meanwhile.
  const auto& v = r.*f.text;
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// ---- reading ----------------------------------------------------------------

using yaml::Node;

std::string fault(std::string message, const Node& at) { return yaml::Error{std::move(message), at.start}.to_string(); }

// What a node is, for "invalid type" errors. Never the node's text: a policy
// path linked to a key file must not print the key.
std::string_view kind_of(const Node& n) {
  // Sequences and mappings are dealt with first, so resolve is applied to scalars alone.
  if (n.is_sequence()) return "a sequence";
  if (n.is_mapping()) return "a mapping";
  switch (yaml::resolve(n).type) {
    case yaml::ScalarType::Null: return "null";
    case yaml::ScalarType::Bool: return "a boolean";
    case yaml::ScalarType::Int:
    case yaml::ScalarType::IntOutOfRange: return "an integer";
    case yaml::ScalarType::Float: return "a floating point number";
    case yaml::ScalarType::String: return "a string";
    case yaml::ScalarType::Invalid: break;
  }
  return "a scalar";
}

std::string wrong_kind(const Node& n, std::string_view expected) {
  return fault("invalid type: " + std::string(kind_of(n)) + ", expected " + std::string(expected), n);
}

// The kind is tested first, so resolve is not called on a sequence or mapping.
bool is_null(const Node& n) { return n.is_scalar() && yaml::resolve(n).type == yaml::ScalarType::Null; }

// A value quoted inside an error, on one line.
std::string backticked(std::string_view value) {
  std::string out = "`";
  json::write_escaped(value, out);
  out += '`';
  return out;
}

// A text field: any scalar but null, as written (so `id: 7` is the text "7").
util::Result<std::string, std::string> read_text(const Node& n) {
  if (!n.is_scalar() || is_null(n)) return util::unexpected(wrong_kind(n, "a string"));
  return n.text;
}

constexpr std::string_view kActionNames = "one of `allow`, `deny`, `ask`";

util::Result<Action, std::string> read_action(const Node& n) {
  // Null is reported as a wrong type, not as an unknown action. A number such as 7 passes this
  // test and is then refused by name.
  if (!n.is_scalar() || is_null(n)) return util::unexpected(wrong_kind(n, kActionNames));
  if (auto a = Action::from_name(n.text)) return *a;
  return util::unexpected(fault("unknown action " + backticked(n.text) + ", expected " + std::string(kActionNames), n));
}

util::Result<ToolClass, std::string> read_class(const Node& n) {
  constexpr std::string_view names =
      "one of `read_only`, `write`, `destructive`, `credential`, `network`, `exec`, `unknown`";
  if (!n.is_scalar() || is_null(n)) return util::unexpected(wrong_kind(n, names));
  // Uses the strict from_name: a policy file must say `read_only`, and `read-only` is refused
  // although ToolClass::parse would take it.
  if (auto c = ToolClass::from_name(n.text)) return *c;
  return util::unexpected(fault("unknown class " + backticked(n.text) + ", expected " + std::string(names), n));
}

util::Result<std::uint32_t, std::string> read_version(const Node& n) {
  constexpr std::string_view expected = "an unsigned 32-bit integer";
  if (!n.is_scalar()) return util::unexpected(wrong_kind(n, expected));
  const yaml::Scalar s = yaml::resolve(n);
  // Handled apart from the other types because there is no parsed value to show in the message.
  if (s.type == yaml::ScalarType::IntOutOfRange)
    return util::unexpected(fault("invalid value: integer out of range, expected " + std::string(expected), n));
  if (s.type != yaml::ScalarType::Int) return util::unexpected(wrong_kind(n, expected));
  // A negative number is held in s.i and others in s.u, so each message prints from the field that
  // matches.
  if (s.negative)
    return util::unexpected(
        fault("invalid value: integer `" + std::to_string(s.i) + "`, expected " + std::string(expected), n));
  // 4,294,967,295 is the largest version accepted; without this test the cast would turn
  // 4,294,967,296 into 0.
  if (s.u > std::numeric_limits<std::uint32_t>::max())
    return util::unexpected(
        fault("invalid value: integer `" + std::to_string(s.u) + "`, expected " + std::string(expected), n));
  return static_cast<std::uint32_t>(s.u);
}

// The key of a mapping entry when it is a scalar; none otherwise (such an
// entry can match no field and is skipped).
const std::string* key_text(const yaml::Entry& e) { return e.key.is_scalar() ? &e.key.text : nullptr; }

// The position is that of the repeated key, not of its first appearance.
std::string duplicate(std::string_view field, const Node& key) {
  return fault("duplicate field `" + std::string(field) + "`", key);
}

util::Result<Rule, std::string> read_rule(const Node& n) {
  if (!n.is_mapping()) return util::unexpected(wrong_kind(n, "struct Rule"));
  Rule rule;
  bool has_id = false;
  bool has_action = false;
  // Parallel to kOptionalFields: seen[i] belongs to field i. It is kept apart from the values
  // because a field given as null leaves no value behind.
  std::array<bool, kOptionalFields.size()> seen{};
  for (const auto& e : n.entries) {
    const std::string* key = key_text(e);
    if (key == nullptr) continue;
    if (*key == "id") {
      if (has_id) return util::unexpected(duplicate("id", e.key));
      has_id = true;
      auto id = read_text(e.value);
      if (!id) return util::unexpected(id.error());
      rule.id = std::move(*id);
      continue;
    }
    if (*key == "action") {
      if (has_action) return util::unexpected(duplicate("action", e.key));
      // Marked before the null test, so `action: null` followed by `action: deny` is a duplicate.
      // A null action stays absent in the rule.
      has_action = true;
      if (is_null(e.value)) continue;
      auto a = read_action(e.value);
      if (!a) return util::unexpected(a.error());
      rule.action = *a;
      continue;
    }
    for (std::size_t i = 0; i < kOptionalFields.size(); ++i) {
      const Field& f = kOptionalFields[i];
      // A key that matches no name runs through the whole table and is ignored.
      if (*key != f.name) continue;
      if (seen[i]) return util::unexpected(duplicate(f.name, e.key));
      seen[i] = true;
      if (is_null(e.value)) break;  // an optional field given as null is absent
      if (f.text == nullptr) {
        auto c = read_class(e.value);
        if (!c) return util::unexpected(c.error());
        rule.tool_class = *c;
      } else {
        auto t = read_text(e.value);
        if (!t) return util::unexpected(t.error());
        rule.*f.text = std::move(*t);
      }
      break;
    }
  }
  // The id is the one required field; a missing action is no error here. With no key to point at,
  // the message gives the start of the rule.
  if (!has_id) return util::unexpected(fault("missing field `id`", n));
  return rule;
}

util::Result<std::vector<Rule>, std::string> read_rules(const Node& n) {
  std::vector<Rule> rules;
  // `rules:` with nothing after it means an empty list.
  if (is_null(n)) return rules;
  if (!n.is_sequence()) return util::unexpected(wrong_kind(n, "a sequence of rules"));
  // Refused before any rule is built from a list that aliases may have
  // multiplied.
  if (n.items.size() > kMaxRules)
    return util::unexpected(fault("policy too large: " + std::to_string(n.items.size()) + " rules (at most " +
                                      std::to_string(kMaxRules) + ")",
                                  n));
  rules.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto r = read_rule(item);
    if (!r) return util::unexpected(r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

// The keys are stored as written, without a check that they name a class. Unlike the action of a
// rule, a null value is refused here, by read_action.
util::Result<std::map<std::string, Action>, std::string> read_defaults(const Node& n) {
  std::map<std::string, Action> defaults;
  if (is_null(n)) return defaults;
  if (!n.is_mapping()) return util::unexpected(wrong_kind(n, "a map from class names to actions"));
  for (const auto& e : n.entries) {
    // Elsewhere an entry with such a key is skipped; here each key is data, so it is an error.
    if (!e.key.is_scalar()) return util::unexpected(wrong_kind(e.key, "a string"));
    auto a = read_action(e.value);
    if (!a) return util::unexpected(a.error());
    defaults.insert_or_assign(e.key.text, *a);  // a later entry wins
  }
  return defaults;
}

}  // namespace

namespace {

// JSON text (its first character past white space is "{") with the
// characters that a YAML reader folds or refuses inside a quoted scalar
// (DEL, the C1 controls with U+0085, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF)
// written as "\u" escapes inside its strings, where they decode to the same
// character: the text then reads as a JSON reader reads it. None when there
// is nothing to change.
std::optional<std::string> json_form_escaped(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  std::string out;
  bool changed = false, in_string = false;
  out.reserve(text.size());
  // Writes six characters, which with the terminator fit the buffer of eight. It advances i by one
  // less than the sequence length because the loop adds the last step.
  auto escape = [&](unsigned cp, std::size_t bytes, std::size_t& i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", cp);
    out += buf;
    i += bytes - 1;
    changed = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Gives 0 past the end, so a sequence cut off there matches none of the patterns and is copied
    // unchanged.
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (!in_string) {
      in_string = b == '"';
      out.push_back(static_cast<char>(b));
    } else if (b == '\\' && i + 1 < text.size()) {
      // A backslash and the character after it are copied as a pair. Otherwise the quote in `\"`
      // would be taken for the end of the string.
      out.push_back('\\');
      out.push_back(text[++i]);
    } else if (b == '"') {
      in_string = false;
      out.push_back('"');
    } else if (b == 0x7F) {
      escape(0x7F, 1, i);
    } else if (b == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
      // In this range the second byte equals the code point: C2 85 is U+0085.
      escape(at(1), 2, i);
    } else if (b == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
      // E2 80 A8 gives 0x2000 | 0x28, which is U+2028.
      escape(0x2000u | (at(2) - 0x80u), 3, i);
    } else if (b == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
      escape(0xFEFF, 3, i);
    } else if (b == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) {
      // EF BF BE gives 0xFFC0 | 0x3E, which is U+FFFE.
      escape(0xFFC0u | (at(2) & 0x3Fu), 3, i);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

util::Result<PolicyFile, std::string> parse_policy_yaml(std::string_view text) {
  // Must live as long as the parsing below, because `text` becomes a view into it.
  const std::optional<std::string> escaped = json_form_escaped(text);
  if (escaped) text = *escaped;
  auto root = yaml::parse_document(text);
  if (!root) return util::unexpected(root.error().to_string());
  const Node& doc = *root;
  if (!doc.is_mapping()) return util::unexpected(wrong_kind(doc, "struct PolicyFile"));

  PolicyFile file;
  // Flags are needed because the values cannot show whether a key was present: a null preset or an
  // empty rule list looks like an absent one.
  bool has_version = false, has_preset = false, has_defaults = false, has_rules = false;
  for (const auto& e : doc.entries) {
    const std::string* key = key_text(e);
    if (key == nullptr) continue;
    if (*key == "version") {
      if (has_version) return util::unexpected(duplicate("version", e.key));
      has_version = true;
      auto v = read_version(e.value);
      if (!v) return util::unexpected(v.error());
      file.version = *v;
    } else if (*key == "preset") {
      if (has_preset) return util::unexpected(duplicate("preset", e.key));
      has_preset = true;
      // Leaves the preset that PolicyFile starts with.
      if (is_null(e.value)) continue;
      auto p = read_text(e.value);
      if (!p) return util::unexpected(p.error());
      file.preset = std::move(*p);
    } else if (*key == "defaults") {
      if (has_defaults) return util::unexpected(duplicate("defaults", e.key));
      has_defaults = true;
      // Null needs no test here, since read_defaults and read_rules both turn it into an empty
      // result.
      auto d = read_defaults(e.value);
      if (!d) return util::unexpected(d.error());
      file.defaults = std::move(*d);
    } else if (*key == "rules") {
      if (has_rules) return util::unexpected(duplicate("rules", e.key));
      has_rules = true;
      auto r = read_rules(e.value);
      if (!r) return util::unexpected(r.error());
      file.rules = std::move(*r);
    }
  }
  // Only the version is required, and its absence is reported after all other keys have been read.
  if (!has_version) return util::unexpected(fault("missing field `version`", doc));
  return file;
}

// ---- writing ----------------------------------------------------------------

std::string PolicyFile::to_compact_json() const {
  std::string out;
  json::ObjectWriter doc(out);
  json::write_u64(version, doc.key("version"));
  doc.member("preset", preset);
  {
    json::ObjectWriter d(doc.key("defaults"));
    for (const auto& [name, action] : defaults) d.member(name, action.as_str());
    d.close();
  }
  // The array is appended by hand to the string that `doc` writes to. The leading comma is correct
  // because members always precede it.
  out += ",\"rules\":[";
  bool first = true;
  for (const Rule& r : rules) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter w(out);
    w.member("id", r.id);
    if (r.action) {
      w.member("action", r.action->as_str());
    } else {
      // A missing action is written as null, while missing optional fields are left out.
      w.key("action") += "null";
    }
    for (const Field& f : kOptionalFields)
      if (auto v = field_value(r, f)) w.member(f.name, *v);
    w.close();
  }
  // Closes the array and also the outer object, which is why `doc` has no close call.
  out += "]}";
  return out;
}

// Derived from the compact form, so content and order cannot differ between the two.
std::string PolicyFile::to_pretty_json() const { return json::pretty_from_compact(to_compact_json()); }

std::string PolicyFile::to_yaml() const {
  std::string out = "version: " + std::to_string(version) + "\npreset: ";
  write_yaml_scalar(preset, out);
  out += '\n';
  if (defaults.empty()) {
    // An empty mapping is written out, since a bare `defaults:` would be null in YAML.
    out += "defaults: {}\n";
  } else {
    out += "defaults:\n";
    for (const auto& [name, action] : defaults) {
      write_yaml_key(name, 2, out);
      out += action.as_str();
      out += '\n';
    }
  }
  if (rules.empty()) {
    out += "rules: []\n";
    return out;
  }
  out += "rules:\n";
  for (const Rule& r : rules) {
    // The dash starts in the first column, so the two spaces before the later fields align them
    // with `id` and keep them in the same rule.
    out += "- id: ";
    write_yaml_scalar(r.id, out);
    out += "\n  action: ";
    // The explicit string_view gives both branches one type. The reader takes this null as an
    // absent action.
    out += r.action ? r.action->as_str() : std::string_view("null");
    out += '\n';
    for (const Field& f : kOptionalFields) {
      auto v = field_value(r, f);
      if (!v) continue;
      out += "  ";
      out += f.name;
      out += ": ";
      write_yaml_scalar(*v, out);
      out += '\n';
    }
  }
  return out;
}

}  // namespace zentu::policy
