/*
 * Converts between a JSON tree and a TaskEnvelope, and derives from the record its signing input
 * and its digest. Reading is table driven: read_value picks a reader by the C++ type of the field,
 * and for a record it walks a Spec table whose rows call back into read_value, so the nesting
 * follows the types. A record may arrive as an object or as an array in table order. Writing uses
 * one overload per record and gives the object form, leaving out absent optionals. Reading judges
 * shape alone: it verifies no signature and compares no times.
 */
#include "types/envelope.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "util/crypto.hpp"

namespace zentu_types::envelope {

namespace {

using zentu::json::Value;
namespace crypto = zentu::util::crypto;

// ---- reading ------------------------------------------------------------------

enum class Presence : std::uint8_t {
  // Absence is an error. A null that is present goes to the field's reader like any other value.
  Required,
  // read_record tests only for Required and treats the other two alike. Their difference on null
  // comes from the field type: the optional branch of read_value takes null, the vector branch
  // refuses it.
  Optional,      // missing or null: none
  DefaultEmpty,  // missing: an empty list; null is refused
};

// One row of a record's table. The reader is a plain function pointer, so rows for fields of
// different types share one type and fit in one constexpr array.
template <class R>
struct MemberSpec {
  std::string_view name;
  Presence presence;
  bool (*read)(const Value& v, R& record, std::string& err);
};

// These traits match an optional or a vector of whatever element type, where std::is_same could
// name just one exact type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Takes the class out of a pointer-to-member type: &Budgets::max_tool_calls gives Budgets, so a
// table row need not name its record a second time.
template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
};

// The member table of each record kind, in declaration order (also the
// element order of the array form).
template <class R>
struct Spec;

// Declared ahead because the lambda in member calls it, while its definition needs the record
// reader, which reaches it again through the tables.
template <class T>
bool read_value(const Value& v, T& out, std::string& err);

// Ptr is a template argument and not a function parameter, so the lambda captures nothing and can
// convert to the function pointer in MemberSpec.
template <auto Ptr>
constexpr MemberSpec<typename MemberOf<decltype(Ptr)>::Class> member(std::string_view name, Presence presence) {
  using C = typename MemberOf<decltype(Ptr)>::Class;
  return {name, presence, [](const Value& v, C& record, std::string& err) { return read_value(v, record.*Ptr, err); }};
}

// The table supplies both the names allowed in the object form and the positions of the array
// form. On failure err is set and out may keep the fields read so far, so a caller must drop it,
// as read_envelope does.
template <class R, std::size_t N>
bool read_record(const Value& v, R& out, const std::array<MemberSpec<R>, N>& members, std::string& err) {
  if (v.is_object()) {
    // The document reader has refused repeated keys already, so each name
    // occurs once here.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : v.get_ref<const zentu::json::Members&>()) {
      std::size_t i = 0;
      while (i < N && members[i].name != key) ++i;
      // Unknown names are refused rather than skipped. Otherwise a misspelled optional member
      // would pass as an absent one.
      if (i == N) {
        err = "unknown member `" + key + "`";
        return false;
      }
      seen[i] = true;
      if (!members[i].read(value, out, err)) return false;
    }
    // A missing member that is not required keeps what the record was constructed with.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && members[i].presence == Presence::Required) {
        err = "missing member `" + std::string(members[i].name) + "`";
        return false;
      }
    }
    return true;
  }
  // A shorter array is accepted as long as the cut-off tail holds no required member. For
  // ToolCapability, two elements (server and name) are enough, and five are refused because the
  // table has four rows.
  if (v.is_array()) {
    const auto& arr = v.get_ref<const Value::array_t&>();
    if (arr.size() > N) {
      err = "array of " + std::to_string(arr.size()) + " elements for a record of " + std::to_string(N);
      return false;
    }
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!members[i].read(arr[i], out, err)) return false;
    }
    for (std::size_t i = arr.size(); i < N; ++i) {
      if (members[i].presence == Presence::Required) {
        err = "missing member `" + std::string(members[i].name) + "`";
        return false;
      }
    }
    return true;
  }
  err = "expected an object or an array, found " + zentu::json::describe(v);
  return false;
}

// A non-negative integer may be stored as signed or unsigned; both are taken and widened to 64
// bits before the range test. Negative numbers fall through to the error.
template <class U>
bool read_unsigned(const Value& v, U& out, std::string& err) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    err = "expected an unsigned integer, found " + zentu::json::describe(v);
    return false;
  }
  // The test must come before the cast. For a 16-bit field, 65535 passes and 65536 is refused,
  // where the cast alone would turn it into 0.
  if (n > std::numeric_limits<U>::max()) {
    err = "integer " + std::to_string(n) + " out of range";
    return false;
  }
  out = static_cast<U>(n);
  return true;
}

// The comparison is exact, case included, and a value that is not a string gets the same error as
// an unknown word.
bool read_mode(const Value& v, ArgumentConstraint::Mode& mode, std::string& err) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "any") {
      mode = ArgumentConstraint::Any;
      return true;
    }
    if (s == "exact") {
      mode = ArgumentConstraint::Exact;
      return true;
    }
  }
  err = "argument mode must be \"any\" or \"exact\", found " + zentu::json::describe(v);
  return false;
}

// Kept apart from the Spec tables because the shape depends on the mode: `exact` needs hashes,
// `any` does not.
bool read_constraint(const Value& v, ArgumentConstraint& out, std::string& err) {
  if (v.is_object()) {
    const auto& obj = v.get_ref<const zentu::json::Members&>();
    // The mode is looked up first, wherever it stands in the object, because it decides how the
    // other members are judged.
    auto mode = obj.find("mode");
    if (mode == obj.end()) {
      err = "missing member `mode`";
      return false;
    }
    if (!read_mode(mode->second, out.mode, err)) return false;
    if (out.mode == ArgumentConstraint::Any) return true;  // other members are ignored
    bool have_hashes = false;
    for (const auto& [key, value] : obj) {
      if (key == "mode") continue;
      if (key != "hashes") {
        err = "unknown member `" + key + "`";
        return false;
      }
      have_hashes = true;
      if (!read_value(value, out.hashes, err)) return false;
    }
    // Only a missing list is refused here; an empty one has set have_hashes and passes.
    if (!have_hashes) {
      err = "missing member `hashes`";
      return false;
    }
    return true;
  }
  if (v.is_array()) {
    const auto& arr = v.get_ref<const Value::array_t&>();
    if (arr.empty()) {
      err = "empty argument constraint";
      return false;
    }
    if (!read_mode(arr[0], out.mode, err)) return false;
    // The length must match exactly: ["any"] has one element, ["exact", [...]] has two. Unlike the
    // object form, `any` leaves no room for extras here.
    const std::size_t want = out.mode == ArgumentConstraint::Any ? 1 : 2;
    if (arr.size() != want) {
      err = "argument constraint of " + std::to_string(arr.size()) + " elements";
      return false;
    }
    // The short circuit keeps arr[1] from being read when the array has a single element.
    return out.mode == ArgumentConstraint::Any || read_value(arr[1], out.hashes, err);
  }
  err = "expected an argument constraint, found " + zentu::json::describe(v);
  return false;
}

// Chooses the reader at compile time. Records are the fallback, so a new field type that fits no
// earlier branch needs its own Spec specialisation or it will not compile.
template <class T>
bool read_value(const Value& v, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      err = "expected a string, found " + zentu::json::describe(v);
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return read_unsigned(v, out, err);
  } else if constexpr (IsOptional<T>::value) {
    // A null therefore ends the same way as a missing optional member: with no value.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_value(v, *out, err);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      err = "expected a list, found " + zentu::json::describe(v);
      return false;
    }
    const auto& arr = v.get_ref<const Value::array_t&>();
    // Clearing first means that elements already in the vector do not mix with those read now.
    out.clear();
    out.reserve(arr.size());
    for (const auto& e : arr) {
      // Each element is read in place through the reference from emplace_back, and the first bad
      // one fails the whole list.
      if (!read_value(e, out.emplace_back(), err)) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, ArgumentConstraint>) {
    // Needs its own branch, since ArgumentConstraint has no Spec table for the fallback to use.
    return read_constraint(v, out, err);
  } else {
    return read_record(v, out, Spec<T>::members, err);
  }
}

using P = Presence;

// Inner records come first, so that each specialisation is declared before an outer table needs
// it: ToolCapability before Capabilities, Capabilities before TaskEnvelope. Row order is part of
// the accepted input, because it fixes the array form; a row inserted in the middle would shift
// the positions after it.
template <>
struct Spec<EnvelopePrincipal> {
  static constexpr std::array members = {
      member<&EnvelopePrincipal::subject>("subject", P::Required),
      member<&EnvelopePrincipal::issuer>("issuer", P::Required),
  };
};

// An empty names list still satisfies Required, which asks for presence and not for content.
template <>
struct Spec<AgentScope> {
  static constexpr std::array members = {
      member<&AgentScope::names>("names", P::Required),
      member<&AgentScope::workload_identities>("workload_identities", P::DefaultEmpty),
  };
};

template <>
struct Spec<ParentRef> {
  static constexpr std::array members = {
      member<&ParentRef::task_id>("task_id", P::Required),
      member<&ParentRef::digest>("digest", P::Required),
  };
};

template <>
struct Spec<ToolCapability> {
  static constexpr std::array members = {
      member<&ToolCapability::server>("server", P::Required),
      member<&ToolCapability::name>("name", P::Required),
      member<&ToolCapability::tool_schema_sha256>("tool_schema_sha256", P::Optional),
      member<&ToolCapability::arguments>("arguments", P::Optional),
  };
};

template <>
struct Spec<ModelCapability> {
  static constexpr std::array members = {
      member<&ModelCapability::provider>("provider", P::Required),
      member<&ModelCapability::name>("name", P::Required),
      member<&ModelCapability::version>("version", P::Optional),
  };
};

// The port has to be given; none is derived from the scheme.
template <>
struct Spec<DestinationCapability> {
  static constexpr std::array members = {
      member<&DestinationCapability::scheme>("scheme", P::Required),
      member<&DestinationCapability::host>("host", P::Required),
      member<&DestinationCapability::port>("port", P::Required),
      member<&DestinationCapability::path_prefix>("path_prefix", P::Optional),
  };
};

template <>
struct Spec<CredentialCapability> {
  static constexpr std::array members = {
      member<&CredentialCapability::id>("id", P::Required),
      member<&CredentialCapability::scopes>("scopes", P::DefaultEmpty),
  };
};

template <>
struct Spec<FilesystemCapability> {
  static constexpr std::array members = {
      member<&FilesystemCapability::root>("root", P::Required),
      member<&FilesystemCapability::operations>("operations", P::Required),
  };
};

// All six limits must be present once a budgets record is given. Leaving out the whole record is
// the way to state none.
template <>
struct Spec<Budgets> {
  static constexpr std::array members = {
      member<&Budgets::max_tool_calls>("max_tool_calls", P::Required),
      member<&Budgets::max_model_calls>("max_model_calls", P::Required),
      member<&Budgets::max_input_tokens>("max_input_tokens", P::Required),
      member<&Budgets::max_output_tokens>("max_output_tokens", P::Required),
      member<&Budgets::max_cost_microusd>("max_cost_microusd", P::Required),
      member<&Budgets::max_duration_seconds>("max_duration_seconds", P::Required),
  };
};

// No member is required, so an empty object or an empty array reads without error.
template <>
struct Spec<Capabilities> {
  static constexpr std::array members = {
      member<&Capabilities::tools>("tools", P::DefaultEmpty),
      member<&Capabilities::models>("models", P::DefaultEmpty),
      member<&Capabilities::destinations>("destinations", P::DefaultEmpty),
      member<&Capabilities::credentials>("credentials", P::DefaultEmpty),
      member<&Capabilities::filesystem>("filesystem", P::DefaultEmpty),
      member<&Capabilities::budgets>("budgets", P::Optional),
  };
};

template <>
struct Spec<DelegationSigner> {
  static constexpr std::array members = {
      member<&DelegationSigner::key_id>("key_id", P::Required),
      member<&DelegationSigner::public_key>("public_key", P::Required),
  };
};

// Both members are required, even when the signers list is empty.
template <>
struct Spec<Delegation> {
  static constexpr std::array members = {
      member<&Delegation::max_depth>("max_depth", P::Required),
      member<&Delegation::signers>("signers", P::Required),
  };
};

template <>
struct Spec<EnvelopeSignature> {
  static constexpr std::array members = {
      member<&EnvelopeSignature::algorithm>("algorithm", P::Required),
      member<&EnvelopeSignature::key_id>("key_id", P::Required),
      member<&EnvelopeSignature::value>("value", P::Required),
  };
};

// In the array form an absent parent must be written as null, because three required members
// follow it and a gap can only be at the end.
template <>
struct Spec<TaskEnvelope> {
  static constexpr std::array members = {
      member<&TaskEnvelope::api_version>("api_version", P::Required),
      member<&TaskEnvelope::kind>("kind", P::Required),
      member<&TaskEnvelope::task_id>("task_id", P::Required),
      member<&TaskEnvelope::audience>("audience", P::Required),
      member<&TaskEnvelope::issuer>("issuer", P::Required),
      member<&TaskEnvelope::principal>("principal", P::Required),
      member<&TaskEnvelope::agent_scope>("agent_scope", P::Required),
      member<&TaskEnvelope::issued_at>("issued_at", P::Required),
      member<&TaskEnvelope::not_before>("not_before", P::Required),
      member<&TaskEnvelope::expires_at>("expires_at", P::Required),
      member<&TaskEnvelope::nonce>("nonce", P::Required),
      member<&TaskEnvelope::depth>("depth", P::Required),
      member<&TaskEnvelope::parent>("parent", P::Optional),
      member<&TaskEnvelope::capabilities>("capabilities", P::Required),
      member<&TaskEnvelope::delegation>("delegation", P::Required),
      member<&TaskEnvelope::signature>("signature", P::Required),
  };
};

// ---- writing --------------------------------------------------------------------

Value texts(const std::vector<std::string>& list) { return Value(list); }

// Hashes held by an `any` constraint are not written, so they affect neither the signing input nor
// the digest.
Value write(const ArgumentConstraint& a) {
  Value v = Value::object();
  if (a.mode == ArgumentConstraint::Any) {
    v["mode"] = "any";
  } else {
    v["mode"] = "exact";
    v["hashes"] = texts(a.hashes);
  }
  return v;
}

// An absent optional is left out, not written as null. These writers feed both the signing input
// and the digest, so a change in which members appear changes both.
Value write(const ToolCapability& t) {
  Value v = {{"server", t.server}, {"name", t.name}};
  if (t.tool_schema_sha256) v["tool_schema_sha256"] = *t.tool_schema_sha256;
  if (t.arguments) v["arguments"] = write(*t.arguments);
  return v;
}

Value write(const ModelCapability& m) {
  Value v = {{"provider", m.provider}, {"name", m.name}};
  if (m.version) v["version"] = *m.version;
  return v;
}

Value write(const DestinationCapability& d) {
  Value v = {{"scheme", d.scheme}, {"host", d.host}, {"port", std::uint64_t{d.port}}};
  if (d.path_prefix) v["path_prefix"] = *d.path_prefix;
  return v;
}

// An empty scopes list is left out, so an input with an empty list and one without the member give
// the same output.
Value write(const CredentialCapability& c) {
  Value v = {{"id", c.id}};
  if (!c.scopes.empty()) v["scopes"] = texts(c.scopes);
  return v;
}

// The reader requires operations, so the list is written even when it is empty.
Value write(const FilesystemCapability& f) { return {{"root", f.root}, {"operations", texts(f.operations)}}; }

Value write(const Budgets& b) {
  return {{"max_tool_calls", b.max_tool_calls},       {"max_model_calls", b.max_model_calls},
          {"max_input_tokens", b.max_input_tokens},   {"max_output_tokens", b.max_output_tokens},
          {"max_cost_microusd", b.max_cost_microusd}, {"max_duration_seconds", b.max_duration_seconds}};
}

// Skipping empty lists matches DefaultEmpty on the reading side: a missing member reads back as an
// empty list.
template <class T>
void write_list(Value& obj, const char* name, const std::vector<T>& list) {
  if (list.empty()) return;
  Value arr = Value::array();
  for (const auto& e : list) arr.push_back(write(e));
  obj[name] = std::move(arr);
}

Value write(const Capabilities& c) {
  Value v = Value::object();
  write_list(v, "tools", c.tools);
  write_list(v, "models", c.models);
  write_list(v, "destinations", c.destinations);
  write_list(v, "credentials", c.credentials);
  write_list(v, "filesystem", c.filesystem);
  if (c.budgets) v["budgets"] = write(*c.budgets);
  return v;
}

Value write(const Delegation& d) {
  Value signers = Value::array();
  for (const auto& s : d.signers) signers.push_back({{"key_id", s.key_id}, {"public_key", s.public_key}});
  return {{"max_depth", std::uint64_t{d.max_depth}}, {"signers", std::move(signers)}};
}

// Everything except the signature. to_value starts from this same tree, so the signed content and
// the full form stay in step.
Value write_unsigned(const TaskEnvelope& e) {
  Value v = {
      {"api_version", e.api_version},
      {"kind", e.kind},
      {"task_id", e.task_id},
      {"audience", e.audience},
      {"issuer", e.issuer},
      {"principal", {{"subject", e.principal.subject}, {"issuer", e.principal.issuer}}},
      {"issued_at", e.issued_at},
      {"not_before", e.not_before},
      {"expires_at", e.expires_at},
      {"nonce", e.nonce},
      {"depth", std::uint64_t{e.depth}},
  };
  Value scope = {{"names", texts(e.agent_scope.names)}};
  if (!e.agent_scope.workload_identities.empty())
    scope["workload_identities"] = texts(e.agent_scope.workload_identities);
  v["agent_scope"] = std::move(scope);
  if (e.parent) v["parent"] = {{"task_id", e.parent->task_id}, {"digest", e.parent->digest}};
  v["capabilities"] = write(e.capabilities);
  v["delegation"] = write(e.delegation);
  return v;
}

}  // namespace

// Fills a local record and returns it only on success, so a half-read envelope does not leave this
// function. Reading stops at the first problem, whose text becomes the ShapeError.
zentu::util::Result<TaskEnvelope, ShapeError> read_envelope(const Value& tree) {
  TaskEnvelope env;
  std::string err;
  if (!read_value(tree, env, err)) return zentu::util::unexpected(ShapeError{std::move(err)});
  return env;
}

// Building a value from the record cannot fail; the error paths of the
// interface stay for the canonical writer, which can.
zentu::util::Result<Value, std::string> to_value(const TaskEnvelope& env) {
  Value v = write_unsigned(env);
  v["signature"] = {{"algorithm", env.signature.algorithm},
                    {"key_id", env.signature.key_id},
                    {"value", env.signature.value}};
  return v;
}

zentu::util::Result<Value, std::string> unsigned_value(const TaskEnvelope& env) { return write_unsigned(env); }

zentu::util::Result<std::string, std::string> signing_input(const TaskEnvelope& env) {
  auto v = unsigned_value(env);
  if (!v) return zentu::util::unexpected(v.error());
  std::string out(kSigningContext);
  // The zero byte separates the context from the JSON after it. Signer and verifier must both
  // include it, so changing the prefix invalidates existing signatures.
  out.push_back('\0');
  // Appends to the bytes already in out. The canonical form gives equal records equal bytes,
  // whatever spacing or member order their source had.
  auto w = zentu::json::write_canonical(*v, out);
  if (!w) return zentu::util::unexpected(w.error());
  return out;
}

// Hashes the full form, signature included and without the signing context, so the same task with
// a different signature gets a different digest.
zentu::util::Result<std::string, std::string> envelope_digest(const TaskEnvelope& env) {
  auto v = to_value(env);
  if (!v) return zentu::util::unexpected(v.error());
  auto c = zentu::json::to_canonical(*v);
  if (!c) return zentu::util::unexpected(c.error());
  return "sha256:" + crypto::sha256_hex(*c);
}

std::string key_id_for_public_key(std::string_view public_key) {
  auto d = crypto::sha256(public_key);
  // The view is given an explicit size because a digest may contain zero bytes, at which a length
  // found by scanning would stop short.
  return "ed25519:" + crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace zentu_types::envelope
