/*
 * Turns a parsed JSON schema into an admitted or refused report, with the first failed check
 * deciding the refusal. admit_schema serialises the schema once, checks its size, root shape and
 * dialect, and then has a Walker judge the subschemas before the meta-schema check runs on a CPU
 * budget. The Walker goes depth first through the tree and queues references, which it drains only
 * afterwards, adding everything to one set of counters. The serialised text that was measured is
 * also the text that gets hashed, so a change to write_compact changes both limits and digests.
 */
#include "schema/admit.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_set>

#include "schema/ecma_regex.hpp"
#include "schema/engine.hpp"
#include "schema/keywords.hpp"
#include "util/crypto.hpp"

namespace zentu_schema::admit {

using error::SchemaError;
using zentu::json::Value;

namespace {

// Adds to a 32-bit counter by forming the sum in 64 bits and then clamping it, so a huge schema
// cannot wrap a count back below its limit: 4294967290 plus 10 stays at 4294967295.
template <typename T>
void add_saturating(T& counter, std::uint64_t amount) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  const std::uint64_t sum = static_cast<std::uint64_t>(counter) + std::min<std::uint64_t>(amount, max);
  counter = static_cast<T>(std::min(sum, max));
}

// Totals over the tree and the reference targets together. Boolean subschemas count as nodes, and
// regexes covers both `pattern` values and `patternProperties` keys.
struct Counters {
  std::uint64_t enum_bytes = 0;
  std::uint32_t nodes = 0;
  std::uint32_t depth = 0;
  std::uint32_t deepest = 0;
  std::uint32_t references = 0;
  std::uint32_t branches = 0;
  std::uint32_t regexes = 0;
  std::uint32_t enum_entries = 0;
};

// Walks the schema as a tree, then every place a local `$ref` leads to that
// the tree walk did not reach (under an `x-` member, `default`, `examples`,
// `const`, `enum`...), with the same rules and the same counters: the
// validator compiles whatever a reference names, so admission judges it.
// A subschema reached twice is walked and counted once.
class Walker {
 public:
  // Keeps a reference to `limits`, which must outlive the walker. `root` must be the same object
  // later given to run, because visited subschemas are recognised by address.
  Walker(const Value& root, const SchemaLimits& limits) : limits_(limits), refs_(root) {}

  std::optional<SchemaError> run(const Value& root) {
    if (auto e = walk(root, 0, refs_.root_base())) return e;
    while (!pending_.empty()) {
      // Moved out before the pop because the walk below may append further references to the
      // queue.
      const Pending p = std::move(pending_.front());
      pending_.pop_front();
      // A reference that names nothing fails the validator's build.
      auto target = refs_.resolve(p.ref, p.base);
      // This also ends cycles: a `$ref` of "#" resolves to the root, which the tree walk has
      // already visited.
      if (!target || visited_.contains(target->schema)) continue;
      // A target counts as one level below the schema that refers to it: a `$ref` found at depth 3
      // has its unvisited target walked at depth 4.
      if (auto e = walk(*target->schema, p.depth + 1, target->base)) return e;
    }
    // Most limits are compared only here, once the queue is empty, so that subschemas reached by
    // reference are included.
    return check_counters();
  }

 private:
  struct Pending {
    std::string ref;
    std::string base;
    std::uint32_t depth;
  };

  // Judges one subschema and recurses into its children, returning the first refusal. `d` is 0 for
  // the root, and `inherited_base` is the base of the enclosing schema, from which refs_ derives
  // this one's.
  std::optional<SchemaError> walk(const Value& v, std::uint32_t d, const std::string& inherited_base) {
    // Marked before descending; a second arrival reports no error because the first one already
    // judged the subschema.
    if (!visited_.insert(&v).second) return std::nullopt;
    add_saturating(c_.nodes, 1);
    c_.depth = d;
    c_.deepest = std::max(c_.deepest, d);
    // Checked on entry rather than with the other counters, which bounds the recursion itself.
    // With a limit of 2, depths 0 to 2 pass and a subschema at depth 3 is refused.
    if (d > limits_.schema_nesting_depth)
      return SchemaError::limit("schema_nesting_depth", d, limits_.schema_nesting_depth);
    if (v.is_boolean()) return std::nullopt;
    if (!v.is_object()) return SchemaError(SchemaError::Kind::SchemaNotObject);
    const std::string& base = refs_.base_for(&v, inherited_base);
    const auto& members = v.get_ref<const Value::object_t&>();
    // The whole vocabulary is checked before any keyword's value is read, so an unknown keyword is
    // reported ahead of, say, a bad pattern beside it.
    for (const auto& [key, value] : members) {
      (void)value;
      if (keywords::is_quarantine_keyword(key) || !keywords::is_admitted_keyword(key))
        return SchemaError(SchemaError::Kind::UnsupportedKeyword, key);
    }
    // Gives null for an absent keyword. Callers also test the value's type and pass over a wrong
    // one, leaving it to the later meta-schema check.
    auto find = [&](std::string_view key) -> const Value* {
      auto it = members.find(key);
      return it == members.end() ? nullptr : &it->second;
    };
    if (const Value* ref = find("$ref"); ref && ref->is_string()) {
      add_saturating(c_.references, 1);
      const auto& text = ref->get_ref<const std::string&>();
      // Only fragments of this document pass: "#/$defs/a" is queued, "other.json#/a" is refused.
      if (!text.starts_with('#')) return SchemaError(SchemaError::Kind::ExternalRef, text);
      // Queued with copies of the text and base instead of being followed now, so the tree walk
      // reaches its subschemas first and at their tree depth.
      pending_.push_back({text, base, d});
    }
    if (const Value* format = find("format"); format && format->is_string()) {
      const auto& name = format->get_ref<const std::string&>();
      if (!keywords::is_asserted_format(name)) return SchemaError(SchemaError::Kind::UnsupportedFormat, name);
    }
    if (const Value* pattern = find("pattern"); pattern && pattern->is_string()) {
      add_saturating(c_.regexes, 1);
      const auto& text = pattern->get_ref<const std::string&>();
      // The length, in bytes, is tested first so that the pattern check runs only on text within
      // the limit.
      if (text.size() > limits_.regex_length)
        return SchemaError::limit("regex_length", text.size(), limits_.regex_length);
      if (auto e = regex::admission_check(text)) return e;
    }
    if (const Value* pp = find("patternProperties"); pp && pp->is_object()) {
      // Here the key is the regex and the value a subschema, so each member is checked both ways.
      for (const auto& [key, sub] : pp->get_ref<const Value::object_t&>()) {
        add_saturating(c_.regexes, 1);
        if (key.size() > limits_.regex_length)
          return SchemaError::limit("regex_length", key.size(), limits_.regex_length);
        if (auto e = regex::admission_check(key)) return e;
        if (auto e = walk(sub, d + 1, base)) return e;
      }
    }
    if (const Value* e = find("enum"); e && e->is_array()) {
      add_saturating(c_.enum_entries, e->size());
      std::string text;
      // Size is that of the whole serialised array, brackets and commas included: ["a","b"] adds 2
      // entries and 9 bytes.
      write_compact(*e, text);
      add_saturating(c_.enum_bytes, text.size());
    }
    for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
      const Value* list = find(key);
      if (!list || !list->is_array()) continue;
      add_saturating(c_.branches, list->size());
      // List elements go to walk whatever their type, so a 5 in `allOf` is refused as not an
      // object, whereas the single-schema keywords below skip such a value.
      for (const auto& sub : *list)
        if (auto e = walk(sub, d + 1, base)) return e;
    }
    for (std::string_view key : {"not", "if", "then", "else", "items", "contains", "propertyNames",
                                 "additionalProperties", "unevaluatedProperties", "unevaluatedItems"}) {
      const Value* sub = find(key);
      if (sub && (sub->is_boolean() || sub->is_object()))
        if (auto e = walk(*sub, d + 1, base)) return e;
    }
    if (const Value* list = find("prefixItems"); list && list->is_array())
      for (const auto& sub : *list)
        if (auto e = walk(sub, d + 1, base)) return e;
    // The keys of these maps are names chosen by the schema, so only the values are walked and a
    // property name is not held to the keyword vocabulary. `$defs` entries count even when nothing
    // refers to them.
    for (std::string_view key : {"properties", "$defs", "dependentSchemas"}) {
      const Value* map = find(key);
      if (!map || !map->is_object()) continue;
      for (const auto& [k, sub] : map->get_ref<const Value::object_t&>()) {
        (void)k;
        if (auto e = walk(sub, d + 1, base)) return e;
      }
    }
    return std::nullopt;
  }

  // A count equal to its limit passes. When several are exceeded, the order of the tests decides
  // which one is reported.
  std::optional<SchemaError> check_counters() const {
    const SchemaLimits& l = limits_;
    if (c_.nodes > l.schema_nodes) return SchemaError::limit("schema_nodes", c_.nodes, l.schema_nodes);
    if (c_.deepest > l.schema_nesting_depth)
      return SchemaError::limit("schema_nesting_depth", c_.deepest, l.schema_nesting_depth);
    if (c_.references > l.local_references)
      return SchemaError::limit("local_references", c_.references, l.local_references);
    if (c_.branches > l.combinator_branches)
      return SchemaError::limit("combinator_branches", c_.branches, l.combinator_branches);
    if (c_.regexes > l.regex_count) return SchemaError::limit("regex_count", c_.regexes, l.regex_count);
    if (c_.enum_entries > l.enum_entries) return SchemaError::limit("enum_entries", c_.enum_entries, l.enum_entries);
    if (c_.enum_bytes > l.enum_serialized_bytes)
      return SchemaError::limit("enum_serialized_bytes", c_.enum_bytes, l.enum_serialized_bytes);
    return std::nullopt;
  }

  const SchemaLimits& limits_;
  engine::References refs_;
  // Holds addresses into the schema, so the schema must not be changed or moved during a run.
  std::unordered_set<const Value*> visited_;
  std::deque<Pending> pending_;
  Counters c_;
};

// Sets only the message; the report's defaults already mean not admitted, no digest and
// WouldQuarantine.
AdmissionReport refused(const SchemaError& e) {
  AdmissionReport r;
  r.message = e.display();
  return r;
}

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of the form 10xxxxxx continue a character and are not counted. Stopping only at the
    // next lead byte keeps characters whole: for "aéb" and n = 2 the result is "aé", three bytes.
    if ((c & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Appends to `out`. Arrays and objects are handled here rather than delegated, so that nested
// floats also get the signed exponent.
void write_compact(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      const std::size_t at = out.size();
      zentu::json::write_f64(v.get<double>(), out);
      // The search starts where this number began, since earlier text may contain an 'e'. A
      // written 1e16 becomes 1e+16, while 1.5e-7 is left alone.
      const std::size_t e = out.find('e', at);
      if (e != std::string::npos && e + 1 < out.size() && out[e + 1] != '-') out.insert(e + 1, 1, '+');
      return;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(e, out);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        zentu::json::write_string(k, out);
        out.push_back(':');
        write_compact(e, out);
      }
      out.push_back('}');
      return;
    }
    default: zentu::json::write_compact(v, out); return;
  }
}

bool describes_object(const Value& schema) {
  if (!schema.is_object()) return false;
  // A present `type` settles the answer even beside `properties`: ["object","null"] gives false.
  // References are not followed, so a root holding only `$ref` and `$defs` gives false too.
  if (auto t = schema.find("type"); t != schema.end()) {
    if (t->is_string()) return t->get_ref<const std::string&>() == "object";
    return t->is_array() && t->size() == 1 && (*t)[0].is_string() && (*t)[0].get_ref<const std::string&>() == "object";
  }
  for (const char* key : {"properties", "required", "additionalProperties", "patternProperties", "propertyNames",
                          "unevaluatedProperties"})
    if (schema.contains(key)) return true;
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    auto it = schema.find(key);
    if (it == schema.end() || !it->is_array()) continue;
    // An empty list would otherwise pass the loop below with no branch having described an object.
    // Later combinators are not consulted.
    if (it->empty()) return false;
    for (const auto& branch : *it)
      if (!branch.is_object() || !describes_object(branch)) return false;
    return true;
  }
  return false;
}

std::optional<SchemaError> walk(const Value& schema, const SchemaLimits& limits) {
  return Walker(schema, limits).run(schema);
}

AdmissionReport admit_schema(const Value& schema, const SchemaLimits& limits) {
  std::string compact;
  write_compact(schema, compact);
  if (compact.size() > limits.encoded_schema_size)
    return refused(SchemaError::limit("encoded_schema_size", compact.size(), limits.encoded_schema_size));
  // Tested before describes_object, which also returns false for a non-object and would give the
  // less exact refusal.
  if (!schema.is_object()) return refused(SchemaError(SchemaError::Kind::SchemaNotObject));
  if (!describes_object(schema)) return refused(SchemaError(SchemaError::Kind::SchemaRootNotObject));
  // The dialect is optional, and only the ending of its text is compared.
  if (auto s = schema.find("$schema"); s != schema.end() && s->is_string()) {
    const auto& dialect = s->get_ref<const std::string&>();
    if (!dialect.ends_with("/draft/2020-12/schema"))
      return refused(SchemaError(SchemaError::Kind::UnsupportedDialect, dialect));
  }
  if (auto e = walk(schema, limits)) return refused(*e);

  // Timed in this thread's CPU time: what the check costs, not what else
  // the machine is doing meanwhile.
  engine::load_meta_schema();
  // The clock starts after the meta-schema is loaded, so loading is not charged to this schema's
  // budget.
  const auto started = engine::Deadline::thread_cpu_now();
  const auto budget = std::chrono::milliseconds(limits.compile_budget_ms);
  auto meta = engine::check_meta_schema(schema, engine::Deadline::thread_cpu(budget));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(engine::Deadline::thread_cpu_now() - started);
  // An expired deadline is kept out of this branch so that it is reported below as a timeout, not
  // as an invalid schema.
  if (!meta && !meta.error().expired)
    return refused(
        SchemaError(SchemaError::Kind::CompileFailed, "meta-schema: " + first_chars(meta.error().message, 160)));
  // Also refuses a check that succeeded but overran. Elapsed time is cut to whole milliseconds, so
  // with a budget of 50 a successful run of 50.9 ms passes and one of 51 ms does not.
  if (!meta || static_cast<std::uint64_t>(elapsed.count()) > limits.compile_budget_ms)
    return refused(SchemaError(SchemaError::Kind::CompileTimeout));

  AdmissionReport r;
  r.message = std::string(kAdmittedMessage);
  r.digest = "sha256:" + zentu::util::crypto::sha256_hex(compact);
  r.admitted = true;
  r.verdict = SchemaVerdict::Admitted;
  return r;
}

}  // namespace zentu_schema::admit
