/*
 * Turns a YAML node tree into a json::Value by recursion. `convert` fills the value it is handed
 * in place, calling itself for elements and mapping values and `scalar` for the leaves, which take
 * their type from `resolve`. The first error ends the walk and passes up unchanged through every
 * level, and `to_json` then drops the half-built tree.
 */
#include <cmath>
#include <optional>

#include "yaml/yaml.hpp"

namespace zentu::yaml {

namespace {

class Converter {
 public:
  explicit Converter(const JsonOptions& options) : options_(options) {}

  // Null on success, with `out` set.
  std::optional<Error> convert(const Node& n, json::Value& out) const {
    // Stands before the switch so that it covers nodes of every kind. Mapping keys never pass
    // through `convert`, so they get the same check in the loop below.
    if (options_.reject_local_tags && !n.tag.empty() && n.tag[0] == '!')
      return Error{"local tag `" + n.tag + "` is not supported", n.start};
    switch (n.kind) {
      case NodeKind::Scalar: return scalar(n, out);
      case NodeKind::Sequence: {
        out = json::Value::array();
        auto& arr = out.get_ref<json::Value::array_t&>();
        arr.reserve(n.items.size());
        for (const Node& item : n.items) {
          // The element is added first and then filled through the reference; the nested call
          // never touches `arr`, so the reference stays valid.
          arr.emplace_back();
          if (auto err = convert(item, arr.back())) return err;
        }
        return std::nullopt;
      }
      case NodeKind::Mapping: {
        out = json::Value::object();
        auto& obj = out.get_ref<json::Value::object_t&>();
        for (const Entry& e : n.entries) {
          if (!e.key.is_scalar()) return Error{"non-scalar key", e.key.start};
          if (options_.reject_local_tags && !e.key.tag.empty() && e.key.tag[0] == '!')
            return Error{"local tag `" + e.key.tag + "` is not supported", e.key.start};
          // Keys are compared by text alone, so `1` and `"1"` in one mapping count as the same
          // key.
          auto [it, inserted] = obj.try_emplace(e.key.text);
          if (!inserted) {
            if (options_.reject_duplicate_keys) return Error{"duplicate key `" + e.key.text + "`", e.key.start};
            it->second = json::Value();
          }
          if (auto err = convert(e.value, it->second)) return err;
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<Error> scalar(const Node& n, json::Value& out) const {
    const Scalar s = resolve(n);
    switch (s.type) {
      case ScalarType::Null: out = nullptr; break;
      case ScalarType::Bool: out = s.boolean; break;
      case ScalarType::Int:
        // The two assignments keep the signedness, so values above the i64 maximum stay exact as
        // u64.
        if (s.negative) out = s.i;
        else out = s.u;
        break;
      case ScalarType::IntOutOfRange: return Error{"integer out of range", n.start};
      case ScalarType::Float:
        // Tested before finiteness, so with reject_floats on, .nan is reported as not an integer.
        if (options_.reject_floats) return Error{"number is not an integer", n.start};
        if (!std::isfinite(s.d)) return Error{"non-finite number has no JSON form", n.start};
        out = s.d;
        break;
      case ScalarType::String: out = n.text; break;
      case ScalarType::Invalid: return Error{"text does not fit its tag `" + n.tag + "`", n.start};
    }
    return std::nullopt;
  }

  // Held by reference: the options must outlive the converter, which `to_json` uses within a
  // single expression.
  const JsonOptions& options_;
};

}  // namespace

util::Result<json::Value, Error> to_json(const Node& node, const JsonOptions& options) {
  json::Value out;
  if (auto err = Converter(options).convert(node, out)) return util::unexpected(std::move(*err));
  return out;
}

}  // namespace zentu::yaml
