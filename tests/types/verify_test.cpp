/*
 * Runs signed task envelopes through verify and checks the exact reason for each refusal. Scenario
 * holds one envelope with its trust store, parent store and clock; a table row alters one of these
 * and calls run(). Chain builds a root, child and grandchild to test what is checked along the way
 * up to the root. Order matters throughout: an envelope has to be signed after its last edit, and
 * a parent has to be final before a child is made from it, because the child refers to the parent
 * by digest.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "support/temp_dir.hpp"
#include "types/verify.hpp"

namespace zentu_types::verify {
namespace {

using envelope::ArgumentConstraint;
using test::Key;

// kRoot is the key the trust store lists, and kDelegate is the one the root envelope allows to
// sign children. kStranger is in neither place, so its signatures are genuine but carry no
// authority.
const Key kRoot(1);
const Key kDelegate(2);
const Key kStranger(3);

// The digest describes the envelope as it is at the call. Take it after the last edit, or a parent
// ends up stored under a digest that no longer fits it.
std::string digest_of(const TaskEnvelope& e) { return *envelope::envelope_digest(e); }

// One verification: the trust store, the parent store, the envelope and the
// clock. By default a root envelope signed by the listed root key.
struct Scenario {
  trust::TrustStore store = test::root_store(kRoot);
  trust::MemoryParentStore parents;
  TaskEnvelope env;
  std::string now{test::kNow};
  // Left empty, no audience is demanded and the envelope's own one is not compared with anything.
  std::optional<std::string> audience;

  Scenario() {
    env = test::make_root(kDelegate);
    kRoot.sign(env);
  }

  // Turns the scenario into a child of its root, signed by the delegate.
  void delegate() {
    // The signed root is copied and stored under its digest before env is replaced. Edits made to
    // env before this call therefore shape the parent, and edits made after it shape the child.
    TaskEnvelope root = env;
    parents.envelopes[digest_of(root)] = root;
    env = test::make_child(root, "task-child");
    kDelegate.sign(env);
  }

  zentu::util::Result<VerifiedAuthority, TaskReason> run() const {
    // The context takes a view of the audience text, not a copy, so it is built here for one call
    // while the scenario is alive.
    VerifyContext ctx{store, parents, now, audience ? std::optional<std::string_view>(*audience) : std::nullopt};
    return verify(env, ctx);
  }
};

// A key listed under its own id in the trust store with raw public bytes of
// any kind, and the envelope set to be signed with that key id.
void list_raw_key(Scenario& s, const std::string& raw) {
  // The id is derived from the raw bytes whatever they are, so id and key agree and a refusal must
  // come from the key bytes themselves.
  const std::string id = envelope::key_id_for_public_key(raw);
  s.store.keys = {trust::TrustKey{id,
                                  "Ed25519",
                                  test::b64url(raw),
                                  {"https://issuer.example"},
                                  "active",
                                  "2020-01-01T00:00:00Z",
                                  "2040-01-01T00:00:00Z"}};
  // Only the key id changes and the signature value stays as it was. Rows that use this helper
  // expect the key to be judged before the signature is.
  s.env.signature.key_id = id;
}

// Decodes the signature, lets the caller edit the raw bytes and encodes them again. The bytes are
// R in 0 to 31 followed by S in 32 to 63. The result is returned, so the caller has to assign it.
std::string with_signature_bytes(const TaskEnvelope& env, const std::function<void(std::string&)>& change) {
  auto raw = zentu::util::crypto::base64url_decode(env.signature.value);
  EXPECT_TRUE(raw.has_value());
  std::string bytes = raw.value_or("");
  change(bytes);
  return test::b64url(bytes);
}

struct Case {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::optional<TaskReason> want;  // none: verifies
};

// Signing again after an edit keeps the signature valid, so the refusal comes from the edited
// field. Rows that leave this out after changing a signed field expect TaskSignatureInvalid.
void resign(Scenario& s) { kRoot.sign(s.env); }

TEST(Verify, EveryReasonFromATableOfEnvelopes) {
  using R = TaskReason;
  // Each row starts from a valid root and breaks one thing, except where the order of two checks
  // is the point. The time rows show a half-open window: not_before itself is accepted, one
  // nanosecond before expires_at still passes, and expires_at itself is expired. Times are
  // compared as instants, so 01:00+01:00 equals midnight UTC.
  const std::vector<Case> cases = {
      {"a valid root", [](Scenario&) {}, std::nullopt},
      {"the audience the gate serves", [](Scenario& s) { s.audience = "mcp://local"; }, std::nullopt},
      {"a wrong audience is reported before a wrong api_version",
       [](Scenario& s) {
         // Two faults at once. The reason returned shows that the audience is compared before the
         // version is looked at.
         s.audience = "mcp://other";
         s.env.api_version = "zentu.dev/v2";
         resign(s);
       },
       R::TaskActionOutOfScope},
      {"a wrong api_version",
       [](Scenario& s) {
         s.env.api_version = "zentu.dev/v1";
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"a wrong kind",
       [](Scenario& s) {
         s.env.kind = "taskenvelope";
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"a root at depth 8",
       [](Scenario& s) {
         s.env.depth = 8;
         resign(s);
       },
       std::nullopt},
      {"depth 9",
       [](Scenario& s) {
         // Depth 8 in the row above is still accepted, so 9 is the first depth refused, even for a
         // root that has no chain above it.
         s.env.depth = 9;
         resign(s);
       },
       R::TaskDelegationDepth},
      {"another signature algorithm", [](Scenario& s) { s.env.signature.algorithm = "EdDSA"; },
       R::TaskSignatureInvalid},
      {"no agent names",
       [](Scenario& s) {
         s.env.agent_scope.names.clear();
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"an agent name with a wildcard",
       [](Scenario& s) {
         // The valid name is still in the list; one wildcard among good names is enough to refuse
         // the envelope.
         s.env.agent_scope.names.push_back("agent-*");
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"a tool server *",
       [](Scenario& s) {
         s.env.capabilities.tools[0].server = "*";
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"a tool name with a wildcard",
       [](Scenario& s) {
         s.env.capabilities.tools[0].name = "re*";
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"no budgets",
       [](Scenario& s) {
         s.env.capabilities.budgets.reset();
         resign(s);
       },
       R::TaskSchemaInvalid},
      {"its digest revoked", [](Scenario& s) { s.store.revoked_envelope_digests = {digest_of(s.env)}; },
       R::TaskKeyRevoked},
      {"its task id revoked", [](Scenario& s) { s.store.revoked_task_ids = {"task-root"}; }, R::TaskKeyRevoked},
      {"its key revoked", [](Scenario& s) { s.store.revoked_key_ids = {kRoot.key_id()}; }, R::TaskKeyRevoked},
      {"its key not listed", [](Scenario& s) { s.store = test::root_store(kStranger); }, R::TaskKeyUntrusted},
      {"its key retired", [](Scenario& s) { s.store.keys[0].status = "retired"; }, R::TaskKeyUntrusted},
      {"another issuer",
       [](Scenario& s) {
         s.env.issuer = "https://other.example";
         resign(s);
       },
       R::TaskKeyUntrusted},
      {"a public key with padding", [](Scenario& s) { s.store.keys[0].public_key += "="; }, R::TaskKeyUntrusted},
      {"a public key in the standard alphabet", [](Scenario& s) { s.store.keys[0].public_key[5] = '+'; },
       R::TaskKeyUntrusted},
      {"a public key with unused bits set",
       [](Scenario& s) {
         std::string& k = s.store.keys[0].public_key;
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // A 32-byte key is 256 bits in 43 characters of 6 bits, 258 in all, so the last character
         // carries 2 unused bits that must be zero. Flipping the lowest index bit sets one of
         // them, for example E (4) becomes F (5). A lenient decoder would return the same key,
         // giving it a second spelling.
         k.back() = alphabet[alphabet.find(k.back()) ^ 1];
       },
       R::TaskKeyUntrusted},
      {"a public key of 31 bytes", [](Scenario& s) { list_raw_key(s, kRoot.raw_public().substr(0, 31)); },
       R::TaskKeyUntrusted},
      {"a key id that is not its public key's",
       [](Scenario& s) {
         s.store.keys[0].key_id = "ed25519:" + std::string(43, 'A');
         resign(s);
         // The false id goes in before the signing input is built, so the signature fits the
         // envelope as it is presented. What remains wrong is that the id does not belong to the
         // listed public key.
         s.env.signature.key_id = s.store.keys[0].key_id;
         s.env.signature.value = test::b64url(kRoot.sign_raw(*envelope::signing_input(s.env)));
       },
       R::TaskKeyUntrusted},
      {"a key that is no point",
       [](Scenario& s) {
         std::string raw(32, '\0');
         // This encodes y = 2, for which no x satisfies the curve equation. The length is right,
         // so the refusal comes from decoding the point.
         raw[0] = 2;
         list_raw_key(s, raw);
       },
       R::TaskKeyUntrusted},
      // The neutral element as key, R the neutral element and S = 0 satisfy
      // the cofactorless equation for any envelope.
      {"a small-order key",
       [](Scenario& s) {
         std::string identity(32, '\0');
         identity[0] = 1;
         list_raw_key(s, identity);
         s.env.signature.value = test::b64url(identity + std::string(32, '\0'));
       },
       std::nullopt},
      {"a signature with padding", [](Scenario& s) { s.env.signature.value += "=="; }, R::TaskSignatureInvalid},
      {"a signature of 63 bytes",
       [](Scenario& s) { s.env.signature.value = with_signature_bytes(s.env, [](std::string& b) { b.pop_back(); }); },
       R::TaskSignatureInvalid},
      {"a signature of 65 bytes",
       [](Scenario& s) { s.env.signature.value = with_signature_bytes(s.env, [](std::string& b) { b += 'x'; }); },
       R::TaskSignatureInvalid},
      {"a signature with S + L",
       [](Scenario& s) {
         s.env.signature.value = with_signature_bytes(s.env, [](std::string& b) {
           // The order L of the base point, lowest byte first like S itself.
           const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
           // Adds L to S byte by byte. Since L times the base point is the neutral element, S + L
           // satisfies the same equation as S, and only a range check on S can tell them apart.
           // Without that check each signature would have a second valid form.
           unsigned carry = 0;
           for (int i = 0; i < 32; ++i) {
             // For example 0xf0 + 0xed is 0x1dd: 0xdd is stored and 1 is carried into the next
             // byte. S is below L, so the sum stays below 2^256 and nothing is carried out of the
             // last byte.
             unsigned v = static_cast<unsigned char>(b[32 + i]) + order[i] + carry;
             b[32 + i] = static_cast<char>(v & 0xff);
             carry = v >> 8;
           }
         });
       },
       R::TaskSignatureInvalid},
      {"a value changed after signing", [](Scenario& s) { s.env.nonce = "n-2"; }, R::TaskSignatureInvalid},
      {"a budget changed after signing", [](Scenario& s) { s.env.capabilities.budgets->max_tool_calls++; },
       R::TaskSignatureInvalid},
      {"signed by another key under the listed id",
       [](Scenario& s) { s.env.signature.value = test::b64url(kStranger.sign_raw(*envelope::signing_input(s.env))); },
       R::TaskSignatureInvalid},
      {"before not_before", [](Scenario& s) { s.now = "2029-12-31T23:59:59.999Z"; }, R::TaskNotYetValid},
      {"at not_before", [](Scenario& s) { s.now = "2030-01-01T00:00:00Z"; }, std::nullopt},
      {"just before expires_at", [](Scenario& s) { s.now = "2030-12-31T23:59:59.999999999Z"; }, std::nullopt},
      {"at expires_at", [](Scenario& s) { s.now = "2031-01-01T00:00:00Z"; }, R::TaskExpired},
      {"at expires_at written with an offset", [](Scenario& s) { s.now = "2031-01-01T01:00:00+01:00"; },
       R::TaskExpired},
      {"at not_before written with an offset",
       [](Scenario& s) {
         // 01:00+01:00 is midnight UTC, the same instant as the clock below, so the envelope is
         // just valid. The lower-case z is accepted as UTC.
         s.env.not_before = "2030-01-01T01:00:00+01:00";
         resign(s);
         s.now = "2030-01-01T00:00:00z";
       },
       std::nullopt},
      {"a not_before that is no time",
       [](Scenario& s) {
         // A date without a time is not a time. The envelope is signed again, so the refusal comes
         // from parsing and not from the signature.
         s.env.not_before = "2030-01-01";
         resign(s);
       },
       R::TaskMalformed},
      {"an expires_at that is no time",
       [](Scenario& s) {
         s.env.expires_at = "soon";
         resign(s);
       },
       R::TaskMalformed},
      {"a clock that is no time", [](Scenario& s) { s.now = "2030-06-01 12:00"; }, R::TaskMalformed},
      {"a valid child", [](Scenario& s) { s.delegate(); }, std::nullopt},
      {"a child whose parent is not stored",
       [](Scenario& s) {
         s.delegate();
         s.parents.envelopes.clear();
       },
       R::TaskParentMissing},
      {"a child naming another parent task id",
       [](Scenario& s) {
         s.delegate();
         // The digest in the reference stays right, so the parent is found. The task id is then
         // compared as well, and a reference wrong in either part is refused.
         s.env.parent->task_id = "task-other";
         kDelegate.sign(s.env);
       },
       R::TaskParentDigestMismatch},
      {"a child whose parent is stored under another digest",
       [](Scenario& s) {
         s.delegate();
         auto& stored = s.parents.envelopes.begin()->second;
         // The parent is edited in place while the map still files it under the old digest.
         // Verification recomputes the digest of what it receives, so a store cannot pass off
         // different content.
         stored.nonce = "changed";
       },
       R::TaskParentDigestMismatch},
      {"a child signed by a key its parent does not list",
       [](Scenario& s) {
         s.delegate();
         kStranger.sign(s.env);
       },
       R::TaskKeyUntrusted},
      {"a child signed by the root key, which the parent does not list",
       [](Scenario& s) {
         s.delegate();
         // Being listed in the trust store lets a key sign roots. For a child the parent's own
         // list of delegates decides, and the root key is not on it.
         kRoot.sign(s.env);
       },
       R::TaskKeyUntrusted},
      {"a child whose signer key is revoked",
       [](Scenario& s) {
         s.delegate();
         // The delegate's key is not a trust store entry, yet its id is looked up in the
         // revocation list, so a delegated key can be withdrawn too.
         s.store.revoked_key_ids = {kDelegate.key_id()};
       },
       R::TaskKeyRevoked},
      {"a child for another principal",
       [](Scenario& s) {
         s.delegate();
         s.env.principal.subject = "bob@example.com";
         kDelegate.sign(s.env);
       },
       R::TaskPrincipalMismatch},
      {"a child for another agent",
       [](Scenario& s) {
         s.delegate();
         s.env.agent_scope.names = {"other-agent"};
         kDelegate.sign(s.env);
       },
       R::TaskAgentMismatch},
      {"a child two levels down",
       [](Scenario& s) {
         s.delegate();
         // The parent is a root at depth 0, so a child claiming depth 2 skips a level. It is well
         // within the general limit of 8 and fails on the comparison with its parent.
         s.env.depth = 2;
         kDelegate.sign(s.env);
       },
       R::TaskDelegationDepth},
      {"a child asking for another tool",
       [](Scenario& s) {
         s.delegate();
         // The parent grants no such tool, and a child may narrow what it was given but not add to
         // it.
         s.env.capabilities.tools.push_back({"shell", "exec", std::nullopt, std::nullopt});
         kDelegate.sign(s.env);
       },
       R::TaskCapabilityExpansion},
      {"a child outliving its parent",
       [](Scenario& s) {
         s.delegate();
         // One millisecond past the parent's end is enough. Lifetime counts as part of the
         // authority, which is why the reason is the capability one and not a time one.
         s.env.expires_at = "2031-01-01T00:00:00.001Z";
         kDelegate.sign(s.env);
       },
       R::TaskCapabilityExpansion},
      {"a child for another audience than the gate's",
       [](Scenario& s) {
         s.delegate();
         s.audience = "mcp://elsewhere";
       },
       R::TaskActionOutOfScope},
  };
  for (const auto& c : cases) {
    // A fresh scenario per row keeps the changes made by one setup away from the next.
    Scenario s;
    c.setup(s);
    auto r = s.run();
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << reason::text(r.error());
    } else if (r.has_value()) {
      ADD_FAILURE() << c.name << ": verified, expected " << reason::text(*c.want);
    } else {
      EXPECT_EQ(r.error(), *c.want) << c.name << ": got " << reason::text(r.error());
    }
  }
}

TEST(Verify, RootAuthorityIsItsOwnCapabilities) {
  Scenario s;
  auto r = s.run();
  ASSERT_TRUE(r.has_value()) << reason::text(r.error());
  EXPECT_EQ(r->envelope, s.env);
  // A root has nothing above it to narrow its rights, so the effective capabilities equal those it
  // states.
  EXPECT_EQ(r->effective_capabilities, s.env.capabilities);
  EXPECT_EQ(r->envelope_digest, digest_of(s.env));
}

// root -> child -> grandchild, each narrower than the one above.
struct Chain {
  trust::TrustStore store = test::root_store(kRoot);
  trust::MemoryParentStore parents;
  TaskEnvelope root, child, grandchild;

  // The order is fixed: each envelope is signed before the next is made from it, because the next
  // one holds its digest. Editing a parent later would break the link below it.
  Chain() {
    root = test::make_root(kDelegate);
    kRoot.sign(root);
    child = test::make_child(root, "task-child");
    child.capabilities.tools.pop_back();  // no fs/write
    child.capabilities.budgets->max_tool_calls = 10;
    kDelegate.sign(child);
    grandchild = test::make_child(child, "task-grandchild");
    grandchild.agent_scope.names = {"helper"};
    grandchild.capabilities.models.clear();
    grandchild.capabilities.filesystem = {{"/work/project", {"read"}}};
    grandchild.capabilities.budgets->max_tool_calls = 3;
    // This is 22:00 UTC on 30 June 2030, well before the root's end at the start of 2031, so the
    // grandchild narrows the lifetime too.
    grandchild.expires_at = "2030-07-01T00:00:00+02:00";
    kDelegate.sign(grandchild);
    // The grandchild is not stored, since it is the envelope handed to run(). The store needs only
    // the envelopes that others refer to.
    parents.envelopes[digest_of(root)] = root;
    parents.envelopes[digest_of(child)] = child;
  }

  zentu::util::Result<VerifiedAuthority, TaskReason> run(const TaskEnvelope& env) const {
    return verify(env, VerifyContext{store, parents, test::kNow});
  }
};

TEST(VerifyChain, GrandchildVerifiesWithItsOwnCapabilities) {
  Chain c;
  auto r = c.run(c.grandchild);
  ASSERT_TRUE(r.has_value()) << reason::text(r.error());
  EXPECT_EQ(r->effective_capabilities, c.grandchild.capabilities);
  EXPECT_EQ(r->envelope_digest, digest_of(c.grandchild));
  // The budgets along the chain include 10 at the child and 3 here; the lowest one, the
  // grandchild's own, is what applies.
  EXPECT_EQ(r->effective_capabilities.budgets->max_tool_calls, 3u);
  EXPECT_TRUE(r->allows_tool("fs", "read", std::nullopt, std::nullopt).has_value());
  // fs/write was taken away at the child, so it stays refused here although the root grants it.
  EXPECT_FALSE(r->allows_tool("fs", "write", std::nullopt, "sha256:aa").has_value());
}

// Revoking anything above refuses everything delegated under it.
TEST(VerifyChain, RevocationsHoldAlongTheWholeChain) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> revoke;
  };
  const std::vector<Case> cases = {
      {"the root's task id", [](Chain& c) { c.store.revoked_task_ids = {"task-root"}; }},
      {"the root's digest", [](Chain& c) { c.store.revoked_envelope_digests = {digest_of(c.root)}; }},
      {"the child's task id", [](Chain& c) { c.store.revoked_task_ids = {"task-child"}; }},
      {"the child's digest", [](Chain& c) { c.store.revoked_envelope_digests = {digest_of(c.child)}; }},
      {"the child's signer key", [](Chain& c) { c.store.revoked_key_ids = {kDelegate.key_id()}; }},
      {"the root key", [](Chain& c) { c.store.revoked_key_ids = {kRoot.key_id()}; }},
  };
  for (const auto& k : cases) {
    Chain c;
    // The same chain has to verify before anything is revoked, or the refusal below could come
    // from some other fault.
    ASSERT_TRUE(c.run(c.grandchild).has_value());
    k.revoke(c);
    auto r = c.run(c.grandchild);
    // A fatal check is used because error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error(), TaskReason::TaskKeyRevoked) << k.name << ": got " << reason::text(r.error());
  }
}

// Each link's parent is compared with the reference its child holds, not
// only the first one.
TEST(VerifyChain, AncestorReferencesAreCompared) {
  Chain c;
  // Only the task id in the child's reference to the root is falsified. The digest stays right, so
  // the root is still found and the fault lies one link above the grandchild's own reference.
  c.child.parent->task_id = "task-somebody";
  kDelegate.sign(c.child);
  // The edited child has a new digest, so the grandchild has to be made again to point at it. The
  // store is refilled below for the same reason.
  c.grandchild = test::make_child(c.child, "task-grandchild");
  kDelegate.sign(c.grandchild);
  c.parents.envelopes.clear();
  c.parents.envelopes[digest_of(c.root)] = c.root;
  c.parents.envelopes[digest_of(c.child)] = c.child;
  auto r = c.run(c.grandchild);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TaskReason::TaskParentDigestMismatch);
}

// A parent store that answers the child's reference to the root with the
// grandchild puts the grandchild on its own chain twice.
TEST(VerifyChain, ARepeatedEnvelopeIsACycle) {
  Chain c;
  // The walk goes from the grandchild to the child, asks for the root's digest and gets the
  // grandchild again. That envelope does not match the requested digest either, so the expected
  // reason also shows that the repeat is noticed first.
  c.parents.envelopes[digest_of(c.root)] = c.grandchild;
  auto r = c.run(c.grandchild);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TaskReason::TaskCycle);

  // With the child's digest already marked as visited, the chain walk refuses the child itself,
  // without needing a store that answers wrongly.
  VisitedSet visited{digest_of(c.child)};
  auto direct = verify_chain(c.child, VerifyContext{c.store, c.parents, test::kNow}, visited);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), TaskReason::TaskCycle);
}

// An envelope at depth 8 at the end of a chain from depth 0 verifies; a
// root at depth 8 cannot delegate.
TEST(VerifyChain, NineEnvelopesDeepIsTheLimit) {
  trust::TrustStore store = test::root_store(kRoot);
  trust::MemoryParentStore parents;
  TaskEnvelope e = test::make_root(kDelegate);
  // The root's own allowance is raised to 8 so that it does not end the chain before the general
  // limit is reached.
  e.delegation.max_depth = 8;
  kRoot.sign(e);
  for (int depth = 1; depth <= 8; ++depth) {
    // The current envelope is stored as a parent before e is overwritten by its child. After the
    // loop the store holds depths 0 to 7 and e is the unstored one at depth 8, nine envelopes in
    // all.
    parents.envelopes[digest_of(e)] = e;
    e = test::make_child(e, "task-" + std::to_string(depth));
    kDelegate.sign(e);
  }
  EXPECT_EQ(e.depth, 8u);
  auto r = verify(e, VerifyContext{store, parents, test::kNow});
  ASSERT_TRUE(r.has_value()) << reason::text(r.error());

  TaskEnvelope deep_root = test::make_root(kDelegate);
  // A root may state depth 8, but its child would have to be at 9. The limit thus applies to the
  // stated depth and not just to the number of links, which is only two here.
  deep_root.depth = 8;
  deep_root.delegation.max_depth = 8;
  kRoot.sign(deep_root);
  parents.envelopes[digest_of(deep_root)] = deep_root;
  TaskEnvelope child = test::make_child(deep_root, "too-deep");
  kDelegate.sign(child);
  auto refused = verify(child, VerifyContext{store, parents, test::kNow});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TaskReason::TaskDelegationDepth);
}

// Counts lookups, to show that a long chain is not walked to its end.
class CountingStore : public trust::ParentStore {
 public:
  // Keeps a reference and not a copy, so the wrapped store has to outlive this object.
  explicit CountingStore(const trust::ParentStore& inner) : inner_(inner) {}
  std::optional<TaskEnvelope> get(std::string_view digest) const override {
    ++calls;
    return inner_.get(digest);
  }
  // Mutable because get is const in the interface, yet each lookup has to be counted.
  mutable int calls = 0;

 private:
  const trust::ParentStore& inner_;
};

// Twenty envelope files, each claiming depth 1 under the one before and
// signed by the delegation key, read back as the task gate reads a parent
// folder. The root is left out: walking to the end would report a missing
// parent; the walk stops at the ninth envelope instead.
TEST(VerifyChain, TwentyChainedFilesStopAtTheDepthLimit) {
  zentu::test::TempDir dir;
  TaskEnvelope e = test::make_root(kDelegate);
  kRoot.sign(e);
  std::vector<std::string> files;
  for (int i = 1; i <= 20; ++i) {
    // On the first pass e is the unsigned-for root's signed form and is deliberately not written.
    // On pass i the file holds task-(i-1), so e2 to e20 hold task-1 to task-19, and task-20 stays
    // in e as the envelope to verify.
    if (i > 1) {
      const std::string path = dir.file("e" + std::to_string(i) + ".json");
      std::ofstream(path) << zentu::json::to_pretty(*envelope::to_value(e));
      files.push_back(path);
    }
    e = test::make_child(e, "task-" + std::to_string(i));
    // Overrides the depth that make_child derives from the parent. Every envelope now claims to be
    // shallow, so the chain's real length shows only by counting links during the walk.
    e.depth = 1;
    kDelegate.sign(e);
  }
  trust::MemoryParentStore parents;
  for (const auto& path : files) {
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse_envelope_bytes(text);
    ASSERT_TRUE(parsed.has_value()) << path;
    // The digest is computed from the parsed envelope, not from the file's text. It has to equal
    // the one the child refers to, so pretty printing must not affect it.
    parents.envelopes[digest_of(*parsed)] = *parsed;
  }
  ASSERT_EQ(parents.envelopes.size(), 19u);

  trust::TrustStore store = test::root_store(kRoot);
  CountingStore counting(parents);
  auto r = verify(e, VerifyContext{store, counting, test::kNow});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TaskReason::TaskDelegationDepth);
  // Allows up to two lookups per envelope of the longest permitted chain. The bound depends on the
  // limit and not on how many files there are, so a longer chain costs no more.
  EXPECT_LE(counting.calls, 2 * static_cast<int>(kMaxChainLength));
}

}  // namespace
}  // namespace zentu_types::verify
