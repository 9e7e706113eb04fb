/*
 * Checks the rules that keep a delegated task within its parent's authority, from path handling up
 * to whole envelopes. Paths are normalised and compared by segment, capability sets are compared
 * grant by grant, and envelopes add identity, depth, time window, agent and signer rules on top.
 * The tables for capabilities and envelopes share one pattern: build a parent and a child that
 * fit, let the case's setup function change one or both, then compare the outcome with the
 * expected one. The last tests cover what follows acceptance: the capabilities that result, and
 * whether a particular tool call is allowed under them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "types/verify.hpp"

namespace zentu_types::verify {
namespace {

using envelope::ArgumentConstraint;
using envelope::ToolCapability;

// Any carries an empty hash list and accepts every argument hash, whereas an Exact constraint with
// an empty list accepts none.
const ArgumentConstraint kAny{ArgumentConstraint::Any, {}};
ArgumentConstraint exact(std::vector<std::string> hashes) { return {ArgumentConstraint::Exact, std::move(hashes)}; }

// Empty and "." segments are dropped and ".." removes the segment before it. "/a/b/../../c" goes
// from a, b to a, then to nothing, and ends as "/c". In "/a/../.." the second ".." has nothing
// left to remove, so the path is refused instead of being held at the root. A path that does not
// begin with a slash is refused too, while "..." is an ordinary name.
TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/api", "/api"},
      {"/api/", "/api"},
      {"//api///chat//", "/api/chat"},
      {"/api/./chat/", "/api/chat"},
      {"/api/../other", "/other"},
      {"/a/b/../../c", "/c"},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"/.", "/"},
      {"/...", "/..."},
      {"", std::nullopt},
      {"api", std::nullopt},
      {"./api", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

// Containment is decided on whole segments. "/srv/database" begins with the text "/srv/data" but
// is a sibling, so a plain text prefix test would wrongly accept it. A path lies within itself,
// and a trailing slash on the parent changes nothing.
TEST(PathWithin, Table) {
  struct Case {
    const char* parent;
    const char* child;
    bool within;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/data", true},    {"/srv/data", "/srv/data/x", true},   {"/srv/data", "/srv/database", false},
      {"/srv/data", "/srv", false},        {"/", "/anything/at/all", true},      {"/", "/", true},
      {"/srv/data/", "/srv/data/x", true}, {"/srv/data", "/srv/datax/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.parent, c.child), c.within) << c.parent << " " << c.child;
}

// One row of the subset table. The setup function edits a fresh parent and child in place, and ok
// says whether the child must then be accepted.
struct SubsetCase {
  const char* name;
  std::function<void(Capabilities& parent, Capabilities& child)> setup;
  bool ok;
};

// Both sides start with equal budgets and no other grants, so a case fails only through what its
// setup adds or changes. The budgets have to be present because some setups write through the
// optional.
Capabilities base_caps() {
  Capabilities c;
  c.budgets = envelope::Budgets{5, 5, 5, 5, 5, 5};
  return c;
}

TEST(CapabilitySubset, Table) {
  using D = envelope::DestinationCapability;
  using F = envelope::FilesystemCapability;
  const std::vector<SubsetCase> cases = {
      {"nothing asked", [](Capabilities&, Capabilities&) {}, true},
      // Tools.
      {"a tool the parent lacks",
       [](Capabilities&, Capabilities& c) {
         // The parent grants nothing here, and an absent grant means no access, not unlimited
         // access.
         c.tools = {{"fs", "read", std::nullopt, std::nullopt}};
       },
       false},
      {"the same tool",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, std::nullopt}};
         c.tools = p.tools;
       },
       true},
      {"a tool of another server",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, std::nullopt}};
         // Server and tool name both have to match; the same tool name on another server is a
         // different grant.
         c.tools = {{"fs2", "read", std::nullopt, std::nullopt}};
       },
       false},
      {"a pinned schema dropped",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", "sha256:ab", std::nullopt}};
         // Dropping the pin would let the child use any schema, which is wider than the single one
         // the parent allows.
         c.tools = {{"fs", "read", std::nullopt, std::nullopt}};
       },
       false},
      {"a pinned schema changed",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", "sha256:ab", std::nullopt}};
         c.tools = {{"fs", "read", "sha256:cd", std::nullopt}};
       },
       false},
      {"a schema pinned by the child alone",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, std::nullopt}};
         // Adding a pin or an argument constraint where the parent has none only narrows the
         // grant, so it is accepted.
         c.tools = {{"fs", "read", "sha256:ab", exact({"h"})}};
       },
       true},
      {"only the first parent tool counts",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({"h1"})}, {"fs", "read", std::nullopt, kAny}};
         // The second parent entry would cover this request, but the comparison stops at the first
         // entry for fs/read, whose list holds only h1. Reordering a parent's tools can therefore
         // change the outcome. Destinations, further down, are searched past the first entry.
         c.tools = {{"fs", "read", std::nullopt, kAny}};
       },
       false},
      {"exact under any",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, kAny}};
         c.tools = {{"fs", "read", std::nullopt, exact({"h9"})}};
       },
       true},
      {"no arguments under exact",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({"h1"})}};
         // A missing constraint leaves the arguments free, so it counts as wider than a list of
         // hashes.
         c.tools = {{"fs", "read", std::nullopt, std::nullopt}};
       },
       false},
      {"a subset of hashes",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({"h1", "h2"})}};
         c.tools = {{"fs", "read", std::nullopt, exact({"h2"})}};
       },
       true},
      {"a hash the parent lacks",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({"h1"})}};
         // Each requested hash has to be in the parent's list. h1 is there, h3 is not, and one
         // miss refuses the whole set.
         c.tools = {{"fs", "read", std::nullopt, exact({"h1", "h3"})}};
       },
       false},
      {"no hashes under exact",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({})}};
         // An empty list is a subset of an empty list, so this passes; the next case shows that
         // the empty parent list still covers no actual hash.
         c.tools = {{"fs", "read", std::nullopt, exact({})}};
       },
       true},
      {"a hash under an empty exact",
       [](Capabilities& p, Capabilities& c) {
         p.tools = {{"fs", "read", std::nullopt, exact({})}};
         c.tools = {{"fs", "read", std::nullopt, exact({"h1"})}};
       },
       false},
      // Models.
      {"a model without the parent's version",
       [](Capabilities& p, Capabilities& c) {
         p.models = {{"anthropic", "claude", "3"}};
         // Without a version the child would reach every version of the model, while the parent is
         // held to version 3. The reverse, a version under an unversioned parent, narrows and is
         // accepted.
         c.models = {{"anthropic", "claude", std::nullopt}};
       },
       false},
      {"a model with the parent's version",
       [](Capabilities& p, Capabilities& c) {
         p.models = {{"anthropic", "claude", "3"}};
         c.models = p.models;
       },
       true},
      {"a version under an unversioned model",
       [](Capabilities& p, Capabilities& c) {
         p.models = {{"anthropic", "claude", std::nullopt}};
         c.models = {{"anthropic", "claude", "4"}};
       },
       true},
      {"a model of another provider",
       [](Capabilities& p, Capabilities& c) {
         p.models = {{"anthropic", "claude", std::nullopt}};
         c.models = {{"openai", "claude", std::nullopt}};
       },
       false},
      // Destinations.
      {"a host in other letter case",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "API.Example.com", 443, std::nullopt}};
         // Host names are compared without regard to letter case. The scheme, two cases below, has
         // to match exactly.
         c.destinations = {D{"https", "api.example.COM", 443, std::nullopt}};
       },
       true},
      {"another port",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "api.example.com", 443, std::nullopt}};
         c.destinations = {D{"https", "api.example.com", 8443, std::nullopt}};
       },
       false},
      {"a scheme in other letter case",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "h", 443, std::nullopt}};
         c.destinations = {D{"HTTPS", "h", 443, std::nullopt}};
       },
       false},
      {"the second parent destination matches",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "a", 443, "/x"}, D{"https", "a", 443, "/api"}};
         // The first parent entry has the right host and port but its prefix "/x" does not contain
         // "/api/chat". The search goes on to "/api", which does.
         c.destinations = {D{"https", "a", 443, "/api/chat"}};
       },
       true},
      {"a prefix under a destination without one",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "a", 443, std::nullopt}};
         c.destinations = {D{"https", "a", 443, "/anything"}};
       },
       true},
      {"no prefix under a prefixed destination",
       [](Capabilities& p, Capabilities& c) {
         p.destinations = {D{"https", "a", 443, "/api"}};
         // No prefix stands for the whole host, which is more than the parent's "/api".
         c.destinations = {D{"https", "a", 443, std::nullopt}};
       },
       false},
      {"a prefix under a parent prefix that does not normalise",
       [](Capabilities& p, Capabilities& c) {
         // "api" has no leading slash, so it does not normalise and can contain nothing, not even
         // the child prefix that looks like it.
         p.destinations = {D{"https", "a", 443, "api"}};
         c.destinations = {D{"https", "a", 443, "/api"}};
       },
       false},
      // Credentials.
      {"a credential the parent lacks",
       [](Capabilities&, Capabilities& c) {
         c.credentials = {{"gh", {}}};
       },
       false},
      {"a credential without scopes",
       [](Capabilities& p, Capabilities& c) {
         p.credentials = {{"gh", {}}};
         c.credentials = {{"gh", {}}};
       },
       true},
      {"a scope under a credential without scopes",
       [](Capabilities& p, Capabilities& c) {
         p.credentials = {{"gh", {}}};
         // An empty scope list on the parent means no scopes rather than all of them, so asking
         // for repo goes beyond it.
         c.credentials = {{"gh", {"repo"}}};
       },
       false},
      {"a subset of scopes",
       [](Capabilities& p, Capabilities& c) {
         p.credentials = {{"gh", {"repo", "read:org"}}};
         c.credentials = {{"gh", {"read:org"}}};
       },
       true},
      // Filesystem.
      {"read under read",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/data/", {"read"}}};
         // The parent root ends in a slash and still contains the project directory, because roots
         // are normalised before they are compared.
         c.filesystem = {F{"/data/project", {"read"}}};
       },
       true},
      {"write under read",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/data/", {"read"}}};
         // Operations form a subset check of their own: the root fits and read is granted, but
         // write is not.
         c.filesystem = {F{"/data/project", {"read", "write"}}};
       },
       false},
      {"a root that climbs out",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/data/", {"read"}}};
         // Normalises to "/etc", outside "/data", although the text begins with the parent's root.
         c.filesystem = {F{"/data/../etc", {"read"}}};
       },
       false},
      {"a root holding NUL",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/data", {"read"}}};
         // The explicit length 9 counts "/data/x", the NUL and the y. Without it the string would
         // end at the NUL, become "/data/x" and be accepted, and the case would test nothing.
         c.filesystem = {F{std::string("/data/x\0y", 9), {"read"}}};
       },
       false},
      {"a relative root",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/", {"read"}}};
         // The parent "/" contains every absolute path, so the refusal can only come from the root
         // being relative.
         c.filesystem = {F{"data", {"read"}}};
       },
       false},
      {"the operations of the matching root are the ones compared",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/other", {"read", "write"}}, F{"/data", {"read"}}};
         // Write is granted on "/other" only, and that root does not contain "/data/x". Pooling
         // the operations of all parent roots would accept this by mistake.
         c.filesystem = {F{"/data/x", {"write"}}};
       },
       false},
      {"no operations asked",
       [](Capabilities& p, Capabilities& c) {
         p.filesystem = {F{"/data", {}}};
         c.filesystem = {F{"/data/x", {}}};
       },
       true},
      // Budgets.
      {"a higher tool-call budget",
       [](Capabilities& p, Capabilities& c) {
         p.budgets->max_tool_calls = 5;
         // Budgets are compared field by field: 10 exceeds 5 and is refused, while an equal value
         // passes, as the unchanged base shows. Leaving budgets out altogether counts as having no
         // limit and is refused as well.
         c.budgets->max_tool_calls = 10;
       },
       false},
      {"a higher duration", [](Capabilities&, Capabilities& c) { c.budgets->max_duration_seconds = 6; }, false},
      {"lower budgets", [](Capabilities&, Capabilities& c) { c.budgets = envelope::Budgets{0, 1, 2, 3, 4, 5}; }, true},
      {"no budgets under budgets", [](Capabilities&, Capabilities& c) { c.budgets.reset(); }, false},
  };
  for (const auto& c : cases) {
    // A new pair for each case keeps one setup's edits from reaching the next.
    Capabilities parent = base_caps(), child = base_caps();
    c.setup(parent, child);
    auto r = check_capability_subset(parent, child);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r.has_value()) {
      // Whichever grant is too wide, the reason is the same, so the case name is what identifies a
      // failure.
      EXPECT_EQ(r.error(), TaskReason::TaskCapabilityExpansion) << c.name;
    }
  }
}

// The fixture gives a root at depth 0 with max_depth 3 and a child at depth 1. Times are compared
// as instants, not as text: "2030-12-31T19:00:00-05:00" is the parent's end, midnight UTC on 1
// January 2031, so it is accepted, while one second later is refused. A time that does not parse
// is reported as malformed on either side.
TEST(NonExpansion, Table) {
  using R = TaskReason;
  struct Case {
    const char* name;
    std::function<void(TaskEnvelope& parent, TaskEnvelope& child)> setup;
    // Empty when the child must be accepted.
    std::optional<TaskReason> want;
  };
  // A seed different from the delegate's, so this key's id is not among the parent's signers.
  // Declared before the table because one setup captures it by reference.
  const test::Key other(9);
  const std::vector<Case> cases = {
      {"a narrower child", [](TaskEnvelope&, TaskEnvelope&) {}, std::nullopt},
      {"another audience", [](TaskEnvelope&, TaskEnvelope& c) { c.audience = "x"; }, R::TaskPrincipalMismatch},
      {"another issuer", [](TaskEnvelope&, TaskEnvelope& c) { c.issuer = "x"; }, R::TaskPrincipalMismatch},
      {"another subject", [](TaskEnvelope&, TaskEnvelope& c) { c.principal.subject = "x"; }, R::TaskPrincipalMismatch},
      {"another principal issuer", [](TaskEnvelope&, TaskEnvelope& c) { c.principal.issuer = "x"; },
       R::TaskPrincipalMismatch},
      {"depth 2 under depth 0", [](TaskEnvelope&, TaskEnvelope& c) { c.depth = 2; }, R::TaskDelegationDepth},
      {"depth 0 under depth 0", [](TaskEnvelope&, TaskEnvelope& c) { c.depth = 0; }, R::TaskDelegationDepth},
      {"depth 1 under max_depth 0",
       [](TaskEnvelope& p, TaskEnvelope& c) {
         p.delegation.max_depth = 0;
         // The child's limit is lowered along with the parent's so that it is not wider; what
         // remains at fault is depth 1 under a limit of 0.
         c.delegation.max_depth = 0;
       },
       R::TaskDelegationDepth},
      {"depth 9 under depth 8",
       [](TaskEnvelope& p, TaskEnvelope& c) {
         p.depth = 8;
         p.delegation.max_depth = 9;
         // The step is a single level and within the parent's max_depth of 9, so neither rule
         // accounts for the refusal. The child still carries the limit of 3 copied from the root.
         c.depth = 9;
       },
       R::TaskDelegationDepth},
      {"a child starting earlier", [](TaskEnvelope&, TaskEnvelope& c) { c.not_before = "2029-12-31T23:59:59Z"; },
       R::TaskCapabilityExpansion},
      {"a child ending later", [](TaskEnvelope&, TaskEnvelope& c) { c.expires_at = "2031-01-01T00:00:01Z"; },
       R::TaskCapabilityExpansion},
      {"the same end written with another offset",
       [](TaskEnvelope&, TaskEnvelope& c) { c.expires_at = "2030-12-31T19:00:00-05:00"; }, std::nullopt},
      {"the same start written with an offset",
       [](TaskEnvelope&, TaskEnvelope& c) { c.not_before = "2030-01-01T00:30:00+00:30"; }, std::nullopt},
      {"a child start that is no time", [](TaskEnvelope&, TaskEnvelope& c) { c.not_before = "x"; }, R::TaskMalformed},
      {"a parent end that is no time", [](TaskEnvelope& p, TaskEnvelope&) { p.expires_at = "x"; }, R::TaskMalformed},
      {"an agent the parent lacks",
       [](TaskEnvelope&, TaskEnvelope& c) {
         // helper is allowed; the one unknown name is enough to refuse the child.
         c.agent_scope.names = {"helper", "x"};
       },
       R::TaskAgentMismatch},
      {"a workload identity outside the parent's",
       [](TaskEnvelope& p, TaskEnvelope& c) {
         p.agent_scope.workload_identities = {"spiffe://a"};
         // The identities are compared when both sides list some. The two cases that follow leave
         // one side empty, and both are accepted.
         c.agent_scope.workload_identities = {"spiffe://b"};
       },
       R::TaskAgentMismatch},
      {"no workload identities under some",
       [](TaskEnvelope& p, TaskEnvelope&) { p.agent_scope.workload_identities = {"spiffe://a"}; }, std::nullopt},
      {"any workload identity under none",
       [](TaskEnvelope&, TaskEnvelope& c) { c.agent_scope.workload_identities = {"spiffe://z"}; }, std::nullopt},
      {"a deeper delegation", [](TaskEnvelope&, TaskEnvelope& c) { c.delegation.max_depth = 4; },
       R::TaskCapabilityExpansion},
      {"a signer the parent does not list",
       [&](TaskEnvelope&, TaskEnvelope& c) { c.delegation.signers.push_back(other.signer()); },
       R::TaskCapabilityExpansion},
      {"a listed signer id with another public key",
       [](TaskEnvelope&, TaskEnvelope& c) { c.delegation.signers[0].public_key = "AAAA"; }, std::nullopt},
      {"no signers", [](TaskEnvelope&, TaskEnvelope& c) { c.delegation.signers.clear(); }, std::nullopt},
      {"a capability beyond the parent's",
       [](TaskEnvelope&, TaskEnvelope& c) { c.capabilities.credentials[0].scopes.push_back("admin"); },
       R::TaskCapabilityExpansion},
      {"a principal mismatch is reported before depth",
       [](TaskEnvelope&, TaskEnvelope& c) {
         // Both the issuer and the depth are wrong, so the result shows which check runs first.
         // Changing the order of the checks would change the reported reason.
         c.issuer = "x";
         c.depth = 5;
       },
       R::TaskPrincipalMismatch},
  };
  const test::Key delegate(2);
  for (const auto& c : cases) {
    TaskEnvelope parent = test::make_root(delegate);
    // The parent digest is taken here, before setup runs. A setup that edits the parent leaves it
    // out of date, which does not matter to this check: such cases can still be accepted, and
    // neither envelope is signed.
    TaskEnvelope child = test::make_child(parent, "child");
    // Narrower than the parent's two names, so the unchanged case really is a reduction. It comes
    // before setup so that a case can replace it.
    child.agent_scope.names = {"helper"};
    c.setup(parent, child);
    auto r = check_non_expansion(parent, child);
    if (!c.want) {
      // The message is built only when the expectation fails, that is, when there is an error to
      // read.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << reason::text(r.error());
    } else if (r.has_value()) {
      // An accepted child has no error to compare or print, so this outcome is reported on its
      // own.
      ADD_FAILURE() << c.name << ": accepted";
    } else {
      EXPECT_EQ(r.error(), *c.want) << c.name << ": got " << reason::text(r.error());
    }
  }
}

TEST(IntersectCapabilities, IsTheChildsCapabilitiesWhenTheyFit) {
  const test::Key delegate(2);
  TaskEnvelope parent = test::make_root(delegate);
  TaskEnvelope child = test::make_child(parent, "child");
  // Keeps only fs/read, so the child differs from the parent and the equality below shows whose
  // capabilities come back.
  child.capabilities.tools.resize(1);
  auto r = intersect_capabilities(parent, child);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, child.capabilities);
  // The parent has no such tool. The result is an error, not the child's set with the extra tool
  // removed.
  child.capabilities.tools.push_back({"x", "y", std::nullopt, std::nullopt});
  auto refused = intersect_capabilities(parent, child);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TaskReason::TaskCapabilityExpansion);
}

TEST(AllowsTool, Table) {
  VerifiedAuthority a;
  const std::string hex = std::string(64, 'a');
  // Calls are matched against these entries in a different way from the subset check: an entry
  // that does not fit is passed over and a later one for the same tool may still allow the call.
  a.effective_capabilities.tools = {
      {"fs", "read", std::nullopt, std::nullopt},
      {"fs", "list", std::nullopt, kAny},
      {"fs", "write", std::nullopt, exact({"sha256:" + hex, "bb"})},
      {"db", "query", "sha256:" + hex, std::nullopt},
      // Two capabilities for one tool: the first skipped when its pinned
      // schema is not presented, the second allows.
      {"git", "push", "sha256:cc", exact({"h1"})},
      {"git", "push", std::nullopt, exact({"h2"})},
  };
  struct Case {
    const char* server;
    const char* tool;
    // An empty value means the caller presented no hash. That passes where the capability sets no
    // requirement and fails where it pins a schema or lists exact arguments.
    std::optional<std::string> schema, args;
    bool allowed;
  };
  // The "sha256:" prefix is optional on both sides: the listed "bb" matches "sha256:bb", and the
  // prefixed digest matches its bare hex. The prefix in capitals is not recognised. For git/push
  // with h1 and no schema, the first entry is skipped for its pin and the second lists only h2, so
  // the call is refused; presenting "sha256:cc" lets the first entry allow it.
  const Case cases[] = {
      {"fs", "read", std::nullopt, std::nullopt, true},
      {"fs", "read", std::nullopt, "sha256:any", true},
      {"fs", "list", "sha256:x", "sha256:any", true},
      {"fs", "delete", std::nullopt, std::nullopt, false},
      {"FS", "read", std::nullopt, std::nullopt, false},
      {"other", "read", std::nullopt, std::nullopt, false},
      {"fs", "write", std::nullopt, std::nullopt, false},
      {"fs", "write", std::nullopt, "sha256:" + hex, true},
      {"fs", "write", std::nullopt, hex, true},
      {"fs", "write", std::nullopt, "sha256:bb", true},
      {"fs", "write", std::nullopt, "sha256:cc", false},
      {"fs", "write", std::nullopt, "SHA256:" + hex, false},
      {"db", "query", std::nullopt, std::nullopt, false},
      {"db", "query", hex, std::nullopt, true},
      {"db", "query", "sha256:" + hex, std::nullopt, true},
      {"db", "query", "sha256:" + std::string(64, 'b'), std::nullopt, false},
      {"git", "push", std::nullopt, "h2", true},
      {"git", "push", std::nullopt, "h1", false},
      {"git", "push", "sha256:cc", "h1", true},
      {"git", "push", "cc", "sha256:h1", true},
  };
  for (const auto& c : cases) {
    auto r = a.allows_tool(c.server, c.tool, c.schema, c.args);
    EXPECT_EQ(r.has_value(), c.allowed) << c.server << "/" << c.tool << " " << c.schema.value_or("-") << " "
                                        << c.args.value_or("-");
    if (!r.has_value()) {
      // A refusal gives this one reason whether the server, tool, schema or arguments failed to
      // match.
      EXPECT_EQ(r.error(), TaskReason::TaskActionOutOfScope);
    }
  }
}

}  // namespace
}  // namespace zentu_types::verify
