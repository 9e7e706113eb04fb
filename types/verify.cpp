/*
 * Turns envelope bytes into a TaskEnvelope and decides whether that envelope may be acted on.
 * Reading and verifying are separate: verify takes an envelope already read, checks it alone, then
 * walks its parents through verified_parent and verify_link, which call each other until an
 * envelope without a parent is reached. One set of digests is passed by reference down that walk
 * and serves both to find cycles and to count the chain. Each child is compared with its parent by
 * check_non_expansion, which ends in check_capability_subset. The first failing step returns its
 * reason and later steps do not run, so the order of steps decides which reason a caller sees.
 */
#include "types/verify.hpp"

#include <algorithm>

#include "types/ed25519.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "yaml/yaml.hpp"

namespace zentu_types::verify {

namespace {

using envelope::ArgumentConstraint;
using zentu::util::unexpected;
namespace crypto = zentu::util::crypto;
namespace unicode = zentu::util::unicode;

Check fail(TaskReason r) { return unexpected(r); }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Every element of `child` is in `parent`; an empty child list always is,
// and a non-empty one never is within an empty parent list.
bool all_within(const std::vector<std::string>& parent, const std::vector<std::string>& child) {
  return std::all_of(child.begin(), child.end(), [&](const std::string& c) { return contains(parent, c); });
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly. The size test comes first because std::equal is given no end for `b` and would read
// past a shorter one.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// ---- reading ----------------------------------------------------------------

// The characters that announce YAML features the envelope reader refuses:
// merge keys, tags, anchors and aliases. Looked for anywhere, quoted text and
// comments included, so no such feature can hide from the check.
bool has_refused_yaml_feature(std::string_view text) {
  // A plain text search, so a value such as "a&b" is refused as well. A single "!" passes here and
  // is left to the reject_local_tags option in read_yaml.
  return text.find("<<:") != std::string_view::npos || text.find("!!") != std::string_view::npos ||
         text.find_first_of("&*") != std::string_view::npos;
}

zentu::util::Result<StrictValue, TaskReason> read_yaml(std::string_view text) {
  if (has_refused_yaml_feature(text)) return unexpected(TaskReason::TaskMalformed);
  auto doc = zentu::yaml::parse_document(text);
  if (!doc) return unexpected(TaskReason::TaskMalformed);
  auto tree =
      zentu::yaml::to_json(*doc, {.reject_duplicate_keys = true, .reject_local_tags = true, .reject_floats = true});
  if (!tree) return unexpected(TaskReason::TaskMalformed);
  return std::move(*tree);
}

// ---- verification steps -----------------------------------------------------

Check check_revocation(const TaskEnvelope& env, std::string_view digest, const trust::TrustStore& store) {
  // Either the exact envelope or its task id can be revoked. Both give the same reason as a
  // revoked key, so the reason alone does not tell them apart.
  if (store.is_envelope_revoked(digest) || store.is_task_revoked(env.task_id)) return fail(TaskReason::TaskKeyRevoked);
  return {};
}

// Declared early because verified_parent and verify_link call each other.
Check verify_link(const TaskEnvelope& env, const std::string& digest, const VerifyContext& ctx, VisitedSet& visited);

// The parent of a delegated envelope, after it and its own ancestors
// verified and it was found to grant at least what `child` asks for.
zentu::util::Result<TaskEnvelope, TaskReason> verified_parent(const TaskEnvelope& child, const VerifyContext& ctx,
                                                              VisitedSet& visited) {
  // `child.parent` is dereferenced without a test, so callers must have seen that it is set.
  auto parent = ctx.parents.get(child.parent->digest);
  if (!parent) return unexpected(TaskReason::TaskParentMissing);
  auto digest = envelope::envelope_digest(*parent);
  if (!digest) return unexpected(TaskReason::TaskMalformed);
  // A parent already on the chain is a cycle, whatever reference led to it
  // (a parent store can answer with an envelope that is not the one named).
  if (visited.contains(*digest)) return unexpected(TaskReason::TaskCycle);
  // The digest is computed from the envelope received, not taken from the store's answer, and the
  // task id must agree too. An envelope already on the chain has been reported as a cycle before
  // this test.
  if (*digest != child.parent->digest || parent->task_id != child.parent->task_id)
    return unexpected(TaskReason::TaskParentDigestMismatch);
  // The parent is verified before its limits are used as a measure. By the time
  // check_non_expansion reads them, its shape, signature and window, and its own ancestors, have
  // passed.
  if (auto r = verify_link(*parent, *digest, ctx, visited); !r) return unexpected(r.error());
  if (auto r = check_non_expansion(*parent, child); !r) return unexpected(r.error());
  return std::move(*parent);
}

// One ancestor, then its own ancestors. Revocations hold along the whole
// chain: revoking a task, an envelope or a delegation key refuses everything
// delegated under it.
Check verify_link(const TaskEnvelope& env, const std::string& digest, const VerifyContext& ctx, VisitedSet& visited) {
  // verified_parent has already looked for this digest, so the insertion can fail only when
  // verify_chain is given a set that holds it. The insertion also counts the link: verify starts
  // the set with its own envelope, so eight ancestors bring it to 9 and pass, while a ninth makes
  // 10 and is refused.
  if (!visited.insert(digest).second) return fail(TaskReason::TaskCycle);
  // Bounded before recursing further: a parent store of many chained
  // envelopes must not recurse without end.
  if (visited.size() > kMaxChainLength) return fail(TaskReason::TaskDelegationDepth);
  if (auto r = check_shape(env); !r) return r;
  if (auto r = check_revocation(env, digest, ctx.trust_store); !r) return r;
  if (auto r = check_signature(env, ctx); !r) return r;
  if (auto r = check_validity_window(env, ctx.now); !r) return r;
  if (!env.parent) return {};  // its root key was looked up by check_signature
  // Only success or failure matters here; the parent itself is dropped, because verified_parent
  // has already compared it with `env`.
  auto parent = verified_parent(env, ctx, visited);
  if (!parent) return fail(parent.error());
  return {};
}

}  // namespace

zentu::util::Result<TaskEnvelope, TaskReason> parse_envelope_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxEnvelopeBytes) return unexpected(TaskReason::TaskMalformed);
  if (!unicode::is_valid_utf8(bytes)) return unexpected(TaskReason::TaskMalformed);

  // JSON or YAML is decided on the first character after white space; the
  // JSON reader itself skips only space, tab, line feed and carriage return.
  std::size_t pos = 0;
  // `next` is moved by the decoder, and `pos` follows only when the character was white space, so
  // `pos` ends on the first other character or at the end.
  while (pos < bytes.size()) {
    std::size_t next = pos;
    if (!unicode::is_white_space(unicode::decode_next(bytes, next))) break;
    pos = next;
  }
  // Empty or all-blank input has no character to look at and goes to the YAML reader. The choice
  // is final: text opening with "{" that fails as JSON is not tried again as YAML.
  const bool is_json = pos < bytes.size() && (bytes[pos] == '{' || bytes[pos] == '[');

  StrictValue tree;
  if (is_json) {
    // The whole of `bytes` is parsed, leading white space included. If that holds a character
    // outside the four the JSON reader skips, JSON is still chosen and the text is refused as
    // malformed.
    auto v = zentu::json::parse(bytes, zentu::json::ParseOptions{.reject_duplicate_keys = true});
    if (!v) return unexpected(TaskReason::TaskMalformed);
    tree = std::move(*v);
  } else {
    auto v = read_yaml(bytes);
    if (!v) return unexpected(v.error());
    tree = std::move(*v);
  }

  auto env = envelope::read_envelope(tree);
  if (!env) return unexpected(TaskReason::TaskSchemaInvalid);
  return std::move(*env);
}

zentu::util::Result<VerifiedAuthority, TaskReason> verify(const TaskEnvelope& env, const VerifyContext& ctx) {
  // Only the envelope itself is compared with the wanted audience. Its ancestors are covered
  // indirectly, since check_non_expansion demands the same audience in parent and child.
  if (ctx.audience && *ctx.audience != env.audience) return unexpected(TaskReason::TaskActionOutOfScope);
  if (auto r = check_shape(env); !r) return unexpected(r.error());
  auto digest = envelope::envelope_digest(env);
  if (!digest) return unexpected(TaskReason::TaskMalformed);
  if (auto r = check_revocation(env, *digest, ctx.trust_store); !r) return unexpected(r.error());
  if (auto r = check_signature(env, ctx); !r) return unexpected(r.error());
  if (auto r = check_validity_window(env, ctx.now); !r) return unexpected(r.error());

  // A root envelope has nothing above it to narrow it, so its own capabilities are the effective
  // ones.
  if (!env.parent) return VerifiedAuthority{env, env.capabilities, std::move(*digest)};

  // Starting with the envelope's own digest lets an ancestor that leads back to it be found as a
  // cycle. The set takes a copy, because `digest` is still moved into the result below.
  VisitedSet visited{*digest};
  auto parent = verified_parent(env, ctx, visited);
  if (!parent) return unexpected(parent.error());
  auto effective = intersect_capabilities(*parent, env);
  if (!effective) return unexpected(effective.error());
  return VerifiedAuthority{env, std::move(*effective), std::move(*digest)};
}

// Adds the digests of `ancestor` and those above it to `visited`, so passing the same set again
// for the same envelope reports a cycle. It does not compare `ancestor` with any envelope below
// it; that takes a separate call of check_non_expansion.
Check verify_chain(const TaskEnvelope& ancestor, const VerifyContext& ctx, VisitedSet& visited) {
  auto digest = envelope::envelope_digest(ancestor);
  if (!digest) return fail(TaskReason::TaskMalformed);
  return verify_link(ancestor, *digest, ctx, visited);
}

Check check_shape(const TaskEnvelope& env) {
  if (env.api_version != envelope::kApiVersion || env.kind != envelope::kKind)
    return fail(TaskReason::TaskSchemaInvalid);
  if (env.depth > kMaxDepth) return fail(TaskReason::TaskDelegationDepth);
  if (env.signature.algorithm != envelope::kAlgorithm) return fail(TaskReason::TaskSignatureInvalid);
  const auto& names = env.agent_scope.names;
  // Agent names are compared as literal text, so a "*" would not act as a pattern. Refusing it,
  // here and in tool servers and names, keeps an envelope from seeming to grant a wildcard. An
  // empty list of agents is refused too.
  if (names.empty() ||
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find('*') != std::string::npos; }))
    return fail(TaskReason::TaskSchemaInvalid);
  for (const auto& t : env.capabilities.tools) {
    if (t.server.find('*') != std::string::npos || t.name.find('*') != std::string::npos)
      return fail(TaskReason::TaskSchemaInvalid);
  }
  // check_capability_subset compares budgets only when the parent has them, so requiring them here
  // makes that comparison take place on every link of a verified chain.
  if (!env.capabilities.budgets) return fail(TaskReason::TaskSchemaInvalid);
  return {};
}

// Finds the public key by the kind of envelope, ties it to the key id, then checks the signature
// over envelope::signing_input. A root envelope takes its key from the trust store, a delegated
// one from the signers its parent lists.
Check check_signature(const TaskEnvelope& env, const VerifyContext& ctx) {
  const auto& sig = env.signature;
  std::string key_text;
  if (env.parent) {
    // A revoked delegation key refuses what it signed, as a revoked root
    // key does.
    if (ctx.trust_store.is_key_revoked(sig.key_id)) return fail(TaskReason::TaskKeyRevoked);
    // The parent serves only as the source of the key and is not yet verified at this point. For a
    // delegated envelope a pass here therefore counts only together with verified_parent, which
    // checks the parent's digest, task id and own chain.
    auto parent = ctx.parents.get(env.parent->digest);
    if (!parent) return fail(TaskReason::TaskParentMissing);
    const auto& signers = parent->delegation.signers;
    auto it = std::find_if(signers.begin(), signers.end(), [&](const auto& s) { return s.key_id == sig.key_id; });
    if (it == signers.end()) return fail(TaskReason::TaskKeyUntrusted);
    key_text = it->public_key;
  } else {
    // The lookup depends on issuer and time as well as key id, and its own reason for refusal is
    // passed on unchanged.
    auto key = ctx.trust_store.find_active(sig.key_id, env.issuer, ctx.now);
    if (!key) return fail(key.error());
    key_text = (*key)->public_key;
  }

  auto public_key = crypto::base64url_decode(key_text);
  // Text that does not decode and a key of the wrong length both count as an untrusted key, not as
  // a bad signature.
  if (!public_key || public_key->size() != ed25519::kPublicKeySize) return fail(TaskReason::TaskKeyUntrusted);
  // The id is computed again from the key bytes, so an entry cannot pair a known id with another
  // key. This is also why check_non_expansion can match signers by id alone.
  if (envelope::key_id_for_public_key(*public_key) != sig.key_id) return fail(TaskReason::TaskKeyUntrusted);
  if (!ed25519::is_valid_point(*public_key)) return fail(TaskReason::TaskKeyUntrusted);

  auto value = crypto::base64url_decode(sig.value);
  if (!value || value->size() != ed25519::kSignatureSize) return fail(TaskReason::TaskSignatureInvalid);
  auto input = envelope::signing_input(env);
  if (!input) return fail(TaskReason::TaskMalformed);
  if (!ed25519::verify(*public_key, *input, *value)) return fail(TaskReason::TaskSignatureInvalid);
  return {};
}

// The window includes its start and excludes its end: with 10:00 to 11:00, a `now` of exactly
// 10:00 passes and exactly 11:00 is expired. An unreadable `now` gives the same reason as an
// unreadable time in the envelope.
Check check_validity_window(const TaskEnvelope& env, std::string_view now) {
  auto at = zentu::util::time::parse_rfc3339(now);
  if (!at) return fail(TaskReason::TaskMalformed);
  auto from = zentu::util::time::parse_rfc3339(env.not_before);
  if (!from) return fail(TaskReason::TaskMalformed);
  auto until = zentu::util::time::parse_rfc3339(env.expires_at);
  if (!until) return fail(TaskReason::TaskMalformed);
  if (*at < *from) return fail(TaskReason::TaskNotYetValid);
  if (*at >= *until) return fail(TaskReason::TaskExpired);
  return {};
}

// ---- delegation rules ---------------------------------------------------------

Check check_non_expansion(const TaskEnvelope& parent, const TaskEnvelope& child) {
  if (child.audience != parent.audience || child.issuer != parent.issuer ||
      child.principal.subject != parent.principal.subject || child.principal.issuer != parent.principal.issuer)
    return fail(TaskReason::TaskPrincipalMismatch);
  // The sum is taken in 64 bits, so a parent depth at the top of a narrower type cannot wrap to 0
  // and match a child of depth 0.
  if (child.depth > kMaxDepth || child.depth != std::uint64_t{parent.depth} + 1)
    return fail(TaskReason::TaskDelegationDepth);
  // max_depth is an absolute depth, not a number of further levels. A parent at depth 2 with
  // max_depth 3 may have a child at depth 3, but that child's own limit cannot exceed 3, so
  // nothing can follow at depth 4.
  if (child.depth > parent.delegation.max_depth) return fail(TaskReason::TaskDelegationDepth);

  using zentu::util::time::parse_rfc3339;
  auto child_from = parse_rfc3339(child.not_before);
  if (!child_from) return fail(TaskReason::TaskMalformed);
  auto parent_from = parse_rfc3339(parent.not_before);
  if (!parent_from) return fail(TaskReason::TaskMalformed);
  auto child_until = parse_rfc3339(child.expires_at);
  if (!child_until) return fail(TaskReason::TaskMalformed);
  auto parent_until = parse_rfc3339(parent.expires_at);
  if (!parent_until) return fail(TaskReason::TaskMalformed);
  // Parsed times are compared, not their text, since the same instant can be written with
  // different offsets. Equal bounds are allowed.
  if (*child_from < *parent_from || *child_until > *parent_until) return fail(TaskReason::TaskCapabilityExpansion);

  if (!all_within(parent.agent_scope.names, child.agent_scope.names)) return fail(TaskReason::TaskAgentMismatch);
  // An empty parent list sets no limit, so the test is skipped; all_within would otherwise refuse
  // any non-empty child list.
  if (!parent.agent_scope.workload_identities.empty() &&
      !all_within(parent.agent_scope.workload_identities, child.agent_scope.workload_identities))
    return fail(TaskReason::TaskAgentMismatch);

  if (child.delegation.max_depth > parent.delegation.max_depth) return fail(TaskReason::TaskCapabilityExpansion);
  const auto& parent_signers = parent.delegation.signers;
  // A child may pass on fewer signers than its parent listed, or none, but cannot introduce a new
  // one.
  for (const auto& s : child.delegation.signers) {
    bool listed =
        std::any_of(parent_signers.begin(), parent_signers.end(), [&](const auto& p) { return p.key_id == s.key_id; });
    if (!listed) return fail(TaskReason::TaskCapabilityExpansion);
  }
  return check_capability_subset(parent.capabilities, child.capabilities);
}

namespace {

bool tool_within(const std::vector<envelope::ToolCapability>& parent, const envelope::ToolCapability& child) {
  // Only the first parent tool of that server and name is consulted.
  auto p = std::find_if(parent.begin(), parent.end(),
                        [&](const auto& t) { return t.server == child.server && t.name == child.name; });
  if (p == parent.end()) return false;
  // A schema pinned by the parent must be repeated by the child; leaving it out counts as a
  // difference. The texts are compared as they stand, without the prefix handling of allows_tool.
  if (p->tool_schema_sha256 && child.tool_schema_sha256 != p->tool_schema_sha256) return false;
  if (!p->arguments || p->arguments->mode == ArgumentConstraint::Any) return true;
  // From here the parent limits arguments to listed hashes, so a child with no constraint, or with
  // another mode than Exact, would ask for more.
  if (!child.arguments || child.arguments->mode != ArgumentConstraint::Exact) return false;
  // An exact constraint with no hashes matches no call in allows_tool, so it asks for nothing and
  // fits under any parent.
  if (child.arguments->hashes.empty()) return true;
  return !p->arguments->hashes.empty() && all_within(p->arguments->hashes, child.arguments->hashes);
}

bool model_within(const std::vector<envelope::ModelCapability>& parent, const envelope::ModelCapability& child) {
  auto p = std::find_if(parent.begin(), parent.end(),
                        [&](const auto& m) { return m.provider == child.provider && m.name == child.name; });
  if (p == parent.end()) return false;
  // A parent without a version accepts any; one with a version needs the same in the child, and an
  // absent version does not match.
  return !p->version || child.version == p->version;
}

bool destination_within(const std::vector<envelope::DestinationCapability>& parent,
                        const envelope::DestinationCapability& child) {
  // Any one parent entry may cover the child, so a parent can list the same host several times
  // with different path prefixes.
  return std::any_of(parent.begin(), parent.end(), [&](const envelope::DestinationCapability& p) {
    if (p.scheme != child.scheme || !ascii_iequal(p.host, child.host) || p.port != child.port) return false;
    if (!p.path_prefix) return true;
    if (!child.path_prefix) return false;
    // Both prefixes are normalised before comparison, or ".." could step out: under "/api", a
    // child prefix "/api/../admin" becomes "/admin" and is refused. A prefix that cannot be
    // normalised matches nothing.
    auto pp = normalize_path(*p.path_prefix);
    auto cp = normalize_path(*child.path_prefix);
    return pp && cp && path_within(*pp, *cp);
  });
}

bool credential_within(const std::vector<envelope::CredentialCapability>& parent,
                       const envelope::CredentialCapability& child) {
  // Only the first parent entry with this id is used; scopes of a later entry with the same id are
  // not added to it.
  auto p = std::find_if(parent.begin(), parent.end(), [&](const auto& c) { return c.id == child.id; });
  if (p == parent.end()) return false;
  return child.scopes.empty() || (!p->scopes.empty() && all_within(p->scopes, child.scopes));
}

// normalize_path does not look for NUL bytes, so they are refused here; an interface taking C
// strings would end the path at one.
bool valid_root(const std::string& root) {
  return !root.empty() && root.front() == '/' && root.find('\0') == std::string::npos;
}

bool filesystem_within(const std::vector<envelope::FilesystemCapability>& parent,
                       const envelope::FilesystemCapability& child) {
  if (!valid_root(child.root)) return false;
  auto child_root = normalize_path(child.root);
  if (!child_root) return false;
  // The first parent root that covers the child decides, so the order of entries counts. With
  // "/data" for read listed before "/data/out" for write, a child asking to write in "/data/out"
  // is measured against "/data" and refused.
  auto p = std::find_if(parent.begin(), parent.end(), [&](const envelope::FilesystemCapability& f) {
    if (!valid_root(f.root)) return false;
    auto root = normalize_path(f.root);
    return root && path_within(*root, *child_root);
  });
  if (p == parent.end()) return false;
  return child.operations.empty() || (!p->operations.empty() && all_within(p->operations, child.operations));
}

// Each limit is compared on its own and may equal the parent's; a lower value in one does not make
// up for a higher value in another.
bool budgets_within(const envelope::Budgets& p, const envelope::Budgets& c) {
  return c.max_tool_calls <= p.max_tool_calls && c.max_model_calls <= p.max_model_calls &&
         c.max_input_tokens <= p.max_input_tokens && c.max_output_tokens <= p.max_output_tokens &&
         c.max_cost_microusd <= p.max_cost_microusd && c.max_duration_seconds <= p.max_duration_seconds;
}

// Each child entry needs a covering parent entry, and several may share one. An empty child list
// passes, since it asks for nothing.
template <class T, class Within>
bool list_within(const std::vector<T>& parent, const std::vector<T>& child, Within within) {
  return std::all_of(child.begin(), child.end(), [&](const T& c) { return within(parent, c); });
}

}  // namespace

Check check_capability_subset(const Capabilities& parent, const Capabilities& child) {
  const bool ok = list_within(parent.tools, child.tools, tool_within) &&
                  list_within(parent.models, child.models, model_within) &&
                  list_within(parent.destinations, child.destinations, destination_within) &&
                  list_within(parent.credentials, child.credentials, credential_within) &&
                  list_within(parent.filesystem, child.filesystem, filesystem_within);
  if (!ok) return fail(TaskReason::TaskCapabilityExpansion);
  // A verified chain carries budgets on both sides (the shape check asks for
  // them); a child without budgets under a parent with them asks for no
  // limit, which is more.
  if (parent.budgets && (!child.budgets || !budgets_within(*parent.budgets, *child.budgets)))
    return fail(TaskReason::TaskCapabilityExpansion);
  return {};
}

// Once the child is known to be a subset, the intersection is the child's own set, so nothing is
// computed beyond the check.
zentu::util::Result<Capabilities, TaskReason> intersect_capabilities(const TaskEnvelope& parent,
                                                                     const TaskEnvelope& child) {
  if (auto r = check_capability_subset(parent.capabilities, child.capabilities); !r) return unexpected(r.error());
  return child.capabilities;
}

// Works on the text alone and never consults a file system. "/a/./b//../c/" keeps a and b, drops b
// at "..", adds c and gives "/a/c"; "/a/../.." has nothing left to drop and gives none. Apart from
// "/" itself, the result has no trailing slash.
std::optional<std::string> normalize_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Using `<=` allows one last, empty segment after a trailing slash. The last segment sets
  // `slash` to the size, so `start` becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

// The character after the shared prefix must be a slash: "/database" has 'b' at index 5, so it is
// not within "/data". Trailing slashes are first cut from `parent`, which turns the root into an
// empty prefix that any longer path starting with "/" lies below.
bool path_within(std::string_view parent, std::string_view child) {
  if (parent == child) return true;
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return child.size() > parent.size() && child.substr(0, parent.size()) == parent && child[parent.size()] == '/';
}

Check VerifiedAuthority::allows_tool(std::string_view server, std::string_view tool,
                                     std::optional<std::string_view> schema_digest,
                                     std::optional<std::string_view> args_hash) const {
  auto bare = [](std::string_view d) {
    constexpr std::string_view prefix = "sha256:";
    if (d.substr(0, prefix.size()) == prefix) d.remove_prefix(prefix.size());
    return d;
  };
  // Entries for the same tool are alternatives: one that does not fit is passed over, and the call
  // is refused only when none fits.
  for (const auto& cap : effective_capabilities.tools) {
    if (cap.server != server || cap.name != tool) continue;
    // An entry with a pinned schema needs a digest from the caller and is skipped without one; an
    // entry without a pin ignores any digest given.
    if (cap.tool_schema_sha256 && (!schema_digest || bare(*schema_digest) != bare(*cap.tool_schema_sha256))) continue;
    if (!cap.arguments || cap.arguments->mode == ArgumentConstraint::Any) return {};
    // An entry limited to listed hashes cannot match a call that brings no arguments hash.
    if (args_hash) {
      const auto& hashes = cap.arguments->hashes;
      if (std::any_of(hashes.begin(), hashes.end(), [&](const std::string& h) { return bare(h) == bare(*args_hash); }))
        return {};
    }
  }
  return fail(TaskReason::TaskActionOutOfScope);
}

}  // namespace zentu_types::verify
