// The task gate: construction from the environment, every per-call check on a
// clock the tests set, the tool-call budget under racing threads, and the
// identity the envelope vouches for.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gate_files.hpp"
#include "identity_ctx/identity_ctx.hpp"
#include "mcp/task_gate.hpp"
#include "support/env_guard.hpp"
#include "types/reason.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

namespace zentu::mcp::task_gate {
namespace {

using zentu_types::envelope::ArgumentConstraint;
using zentu_types::envelope::TaskEnvelope;
using zentu_types::envelope::ToolCapability;
using zentu_types::reason::TaskReason;
using zentu_types::reason::to_byte;

constexpr std::uint8_t kAllowed = zentu_types::reason::kAllowedByte;
const std::uint8_t kOutOfScope = to_byte(TaskReason::TaskActionOutOfScope);

// The texts are those of the error that `from_env` returns and are compared whole, without the
// newline that the binary puts after them.
constexpr const char* kRequiredText =
    "ZENTU_TASK_REQUIRED is set but ZENTU_TASK_ENVELOPE / ZENTU_TRUST_STORE are missing";
constexpr const char* kTogetherText = "ZENTU_TASK_ENVELOPE and ZENTU_TRUST_STORE must be set together";

// 64 characters is the length of a SHA-256 digest in hex. The letter's case is kept, which the
// scope rows use to tell 'd' from 'D'.
std::string hex64(char c) { return std::string(64, c); }

// Throws on text that does not parse, so that a mistyped time fails the test instead of setting
// the clock to something else. The cast to unsigned needs times from 1970 on.
util::time::UnixTime unix_time(std::string_view rfc3339) {
  auto i = util::time::parse_rfc3339(rfc3339);
  if (!i) throw std::runtime_error("bad time " + std::string(rfc3339));
  return {static_cast<std::uint64_t>(i->secs), i->nanos};
}

// Gates are built through the real environment variables and real files; the clock is the one part
// that is replaced. The gate and the fixture share that clock object, so `at` also moves the time
// of gates that already exist.
class TaskGateTest : public ::testing::Test {
 protected:
  // Inside the window of every envelope below.
  void SetUp() override { at("2030-06-01T12:00:00Z"); }

  void at(std::string_view rfc3339) { clock->set(unix_time(rfc3339)); }

  // A gate over `env` (written as the task envelope) and the fixture's trust
  // store, built now on the test clock.
  util::Result<TaskGate, std::string> gate_for(const TaskEnvelope& env) {
    // Both variables must be set before `from_env`, which refuses one without the other. Variables
    // a test has set itself, such as the parent folder, are read in the same call.
    vars.set("ZENTU_TRUST_STORE", files.trust_store());
    vars.set("ZENTU_TASK_ENVELOPE", files.envelope(env));
    return TaskGate::from_env(clock);
  }

  // The fixture's root with these tools and tool-call budget, signed.
  TaskEnvelope root_with(std::vector<ToolCapability> tools, std::uint64_t max_tool_calls) {
    // Signing comes last: the signature covers the content, so a change made after it would have
    // the gate refuse the envelope. The budgets must be present in what `make_root` returns, as
    // they are dereferenced without a check.
    TaskEnvelope e = zentu_types::test::make_root(files.delegate);
    e.capabilities.tools = std::move(tools);
    e.capabilities.budgets->max_tool_calls = max_tool_calls;
    files.root.sign(e);
    return e;
  }

  test::EnvGuard vars;
  test::GateFiles files;
  // Held by shared_ptr because the gate receives it too and reads it at each call.
  std::shared_ptr<util::FakeWallClock> clock = std::make_shared<util::FakeWallClock>();
};

TEST_F(TaskGateTest, RequiredAndHalfConfiguredGates) {
  // This path is not created. The rows that name it still get the configuration texts, which shows
  // that the variables are judged before any file is opened.
  const std::string nowhere = files.dir.file("missing.json");
  // An unset variable and an empty one are separate inputs here, since nullopt leaves it out and
  // "" sets it. For the two paths they must come to the same: an empty envelope path with a real
  // trust path is still half a pair.
  struct Case {
    std::optional<std::string> required, envelope, trust;
    const char* error;  // nullptr: a gate without envelope that allows every call
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"1", std::nullopt, std::nullopt, kRequiredText},
      {"yes", std::nullopt, std::nullopt, kRequiredText},
      {"TRUE", std::nullopt, std::nullopt, kRequiredText},
      {"Required", std::nullopt, std::nullopt, kRequiredText},
      {" true", std::nullopt, std::nullopt, nullptr},
      {"true ", std::nullopt, std::nullopt, nullptr},
      {"on", std::nullopt, std::nullopt, nullptr},
      {"0", std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, std::nullopt, nullptr},
      // An empty path is no path.
      {std::nullopt, "", "", nullptr},
      {"yes", "", nowhere, kRequiredText},
      // One path without the other.
      {std::nullopt, nowhere, std::nullopt, kTogetherText},
      {std::nullopt, std::nullopt, nowhere, kTogetherText},
      {std::nullopt, nowhere, "", kTogetherText},
      {"required", nowhere, std::nullopt, kRequiredText},
      {"true", std::nullopt, nowhere, kRequiredText},
  };
  for (const auto& c : cases) {
    const std::string row = "required=" + c.required.value_or("(unset)") +
                            " envelope=" + c.envelope.value_or("(unset)") + " trust=" + c.trust.value_or("(unset)");
    // A new guard for each row. Rows with nullopt rely on nothing being left over from the row
    // before.
    test::EnvGuard row_vars;
    if (c.required) row_vars.set("ZENTU_TASK_REQUIRED", *c.required);
    if (c.envelope) row_vars.set("ZENTU_TASK_ENVELOPE", *c.envelope);
    if (c.trust) row_vars.set("ZENTU_TRUST_STORE", *c.trust);
    // Set in every row although there is no envelope to use them. An audience and a missing parent
    // folder must neither cause an error nor show up in the gate, whose audience stays empty.
    row_vars.set("ZENTU_TASK_AUDIENCE", "mcp://local");
    row_vars.set("ZENTU_PARENT_STORE_DIR", nowhere);
    auto gate = TaskGate::from_env(clock);
    if (c.error) {
      ASSERT_FALSE(gate.has_value()) << row;
      EXPECT_EQ(gate.error(), c.error) << row;
      continue;
    }
    ASSERT_TRUE(gate.has_value()) << row << ": " << gate.error();
    // Without an envelope the gate lets through a call on a server and tool that nobody granted,
    // and it vouches for nothing: the overlay equals a default-built identity.
    EXPECT_FALSE(gate->has_envelope()) << row;
    EXPECT_FALSE(gate->required()) << row;
    EXPECT_FALSE(gate->audience().has_value()) << row;
    EXPECT_EQ(gate->check_tool_call({.server = "any", .tool = "thing", .schema_digest = "", .args_hash = ""}), kAllowed)
        << row;
    EXPECT_EQ(gate->identity_overlay(), identity_ctx::IdentityContext{}) << row;
  }
}

TEST_F(TaskGateTest, GateWithoutEnvelope) {
  // `from_env` turns "required but not configured" into an error, so the refusing state is built
  // directly here. In it each call is answered with TaskMissing.
  const ToolCall call{.server = "fs", .tool = "read", .schema_digest = "", .args_hash = ""};
  EXPECT_EQ(TaskGate::off(false).check_tool_call(call), kAllowed);
  EXPECT_EQ(TaskGate::off(true).check_tool_call(call), to_byte(TaskReason::TaskMissing));
}

TEST_F(TaskGateTest, ToolScope) {
  const std::string schema = "sha256:" + hex64('a');
  const std::string args = "sha256:" + hex64('b');
  // Each entry gives server, tool, pinned schema digest and argument constraint; nullopt, or a
  // constraint of Any, leaves that part unchecked. The budget of 1000 is far above the number of
  // rows, so a refusal cannot come from it.
  auto gate = gate_for(root_with(
      {
          {"fs", "read", std::nullopt, std::nullopt},
          {"fs", "list", std::nullopt, ArgumentConstraint{ArgumentConstraint::Any, {}}},
          {"fs", "write", schema, ArgumentConstraint{ArgumentConstraint::Exact, {args}}},
          // Pinned without the prefix.
          {"fs", "stat", hex64('c'), std::nullopt},
          {"git", "log", std::nullopt, ArgumentConstraint{ArgumentConstraint::Exact, {hex64('d')}}},
      },
      1000));
  ASSERT_TRUE(gate.has_value()) << gate.error();
  ASSERT_TRUE(gate->has_envelope());
  // Server and tool must match as a pair and by case: "read" is granted on fs, which helps neither
  // git nor FS. A pinned digest matches with or without "sha256:" on either side, but an empty one
  // does not pass as a wildcard, and hex in capitals is not folded to small letters.
  struct Case {
    const char *server, *tool;
    std::string schema_digest, args_hash;
    std::uint8_t want;
  } cases[] = {
      {"fs", "read", "", "", kAllowed},
      {"fs", "read", schema, args, kAllowed},
      {"fs", "list", "", args, kAllowed},
      {"fs", "delete", "", "", kOutOfScope},
      {"git", "read", "", "", kOutOfScope},
      {"FS", "read", "", "", kOutOfScope},
      {"fs", "write", schema, args, kAllowed},
      {"fs", "write", hex64('a'), hex64('b'), kAllowed},  // without "sha256:"
      {"fs", "write", "", args, kOutOfScope},             // schema unknown
      {"fs", "write", schema, "", kOutOfScope},           // arguments unknown
      {"fs", "write", schema, "sha256:" + hex64('e'), kOutOfScope},
      {"fs", "write", "sha256:" + hex64('e'), args, kOutOfScope},
      {"fs", "write", args, schema, kOutOfScope},  // the two digests in each other's place
      {"fs", "stat", "sha256:" + hex64('c'), "", kAllowed},
      {"fs", "stat", hex64('c'), args, kAllowed},
      {"fs", "stat", "", "", kOutOfScope},
      {"git", "log", "", "sha256:" + hex64('d'), kAllowed},
      {"git", "log", "", "sha256:" + hex64('D'), kOutOfScope},
      {"git", "log", "", "", kOutOfScope},
  };
  // All rows go through one gate, so an earlier answer must not influence a later one.
  for (const auto& c : cases) {
    EXPECT_EQ(gate->check_tool_call(
                  {.server = c.server, .tool = c.tool, .schema_digest = c.schema_digest, .args_hash = c.args_hash}),
              c.want)
        << c.server << "/" << c.tool << " schema=" << c.schema_digest << " args=" << c.args_hash;
  }
}

// The window is compared as points in time, whatever offset its ends are
// written in: calls from not_before up to, not including, expires_at.
TEST_F(TaskGateTest, WindowAsInstants) {
  TaskEnvelope e = zentu_types::test::make_root(files.delegate);
  e.not_before = "2030-06-01T10:00:00+02:00";  // 08:00:00Z
  e.expires_at = "2030-06-02T02:00:00+14:00";  // 12:00:00Z
  // Signed after the two ends were changed, since they are part of what the signature covers.
  files.root.sign(e);
  // The gate checks the window when it is built as well, and the noon that SetUp sets is exactly
  // this envelope's expires_at, the first instant that is refused. So the clock goes to 09:00
  // first.
  at("2030-06-01T09:00:00Z");
  auto gate = gate_for(e);
  ASSERT_TRUE(gate.has_value()) << gate.error();
  const std::uint8_t not_yet = to_byte(TaskReason::TaskNotYetValid);
  const std::uint8_t expired = to_byte(TaskReason::TaskExpired);
  // The rows just beside the two ends matter most: one nanosecond before 08:00:00Z is too early
  // and 08:00:00Z itself is allowed, while 12:00:00Z itself is already expired.
  struct Case {
    const char* now;
    std::uint8_t want;
  } cases[] = {
      {"2030-06-01T07:59:59.999Z", not_yet},       {"2030-06-01T08:00:00Z", kAllowed},
      {"2030-06-01T08:00:00.500Z", kAllowed},  // within the opening second
      {"2030-06-01T07:59:59.999999999Z", not_yet}, {"2030-06-01T11:59:59.999Z", kAllowed},
      {"2030-06-01T12:00:00Z", expired},           {"2030-06-01T12:00:00.001Z", expired},
      {"2030-06-01T13:00:00Z", expired},  // as text it sorts before "2030-06-02T02..."
      {"2030-06-02T01:59:59Z", expired},           {"2029-06-01T09:00:00Z", not_yet},
  };
  // The clock jumps back as well as forward. The last row, a year early, must answer "not yet
  // valid" right after an "expired", so the gate may not remember an earlier verdict. Three rows
  // are allowed: 08:00:00, 08:00:00.500 and 11:59:59.999.
  for (const auto& c : cases) {
    at(c.now);
    EXPECT_EQ(gate->check_tool_call({.server = "fs", .tool = "read", .schema_digest = "", .args_hash = ""}), c.want)
        << c.now;
  }
  // Calls refused by the window do not count against the budget.
  EXPECT_EQ(gate->tool_calls(), 3u);
}

TEST_F(TaskGateTest, ToolCallBudget) {
  const ToolCall read{.server = "fs", .tool = "read", .schema_digest = "", .args_hash = ""};
  const ToolCall outside{.server = "fs", .tool = "delete", .schema_digest = "", .args_hash = ""};
  const std::uint8_t exhausted = to_byte(TaskReason::TaskBudgetExhausted);

  auto three = gate_for(root_with({{"fs", "read", std::nullopt, std::nullopt}}, 3));
  ASSERT_TRUE(three.has_value()) << three.error();
  // A refusal by scope comes first and costs nothing: the three reads after it must all still be
  // allowed.
  EXPECT_EQ(three->check_tool_call(outside), kOutOfScope);
  std::vector<std::uint8_t> answers;
  // Six calls on a budget of three give three allowed and three exhausted. The count then stays at
  // 3, as refused calls do not add to it.
  for (int i = 0; i < 6; ++i) answers.push_back(three->check_tool_call(read));
  EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAllowed, kAllowed, kAllowed, exhausted, exhausted, exhausted}));
  EXPECT_EQ(three->tool_calls(), 3u);
  // Refusals by scope and window still come before the budget's.
  EXPECT_EQ(three->check_tool_call(outside), kOutOfScope);
  // Past the envelope's window with the budget already used up, so both reasons apply and the
  // answer shows which is checked first.
  at("2031-01-01T00:00:00Z");
  EXPECT_EQ(three->check_tool_call(read), to_byte(TaskReason::TaskExpired));
  EXPECT_EQ(three->tool_calls(), 3u);

  // The clock must be back inside the window before the next gate is built, or building it would
  // fail as expired.
  at("2030-06-01T12:00:00Z");
  // A budget of 0 means no calls at all, not a missing limit: the first call is already refused.
  auto none = gate_for(root_with({{"fs", "read", std::nullopt, std::nullopt}}, 0));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->check_tool_call(read), exhausted);
  EXPECT_EQ(none->check_tool_call(read), exhausted);
  EXPECT_EQ(none->tool_calls(), 0u);
}

TEST_F(TaskGateTest, RacingCallsTakeExactlyTheBudget) {
  // 64 threads with 8 calls each make 512 calls, so 100 must be allowed and 412 refused. The limit
  // has to stay below 512 for the race at its edge to happen.
  constexpr std::uint64_t kLimit = 100;
  auto gate = gate_for(root_with({{"fs", "read", std::nullopt, std::nullopt}}, kLimit));
  ASSERT_TRUE(gate.has_value()) << gate.error();
  // The check is called through a const reference even though it counts, so the count must be kept
  // in a way that many threads may change at once.
  const TaskGate& shared = *gate;
  std::atomic<std::uint64_t> allowed{0}, refused{0};
  // Holds the threads back until all have been started. Otherwise the first ones could be done
  // with their 8 calls before the last exist, and little would overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 8; ++i) {
        const auto r = shared.check_tool_call({.server = "fs", .tool = "read", .schema_digest = "", .args_hash = ""});
        (r == kAllowed ? allowed : refused).fetch_add(1);
      }
    });
  }
  go.store(true);
  // The threads hold references to the locals above, so they must end before these go; joining
  // also makes the totals below final.
  for (auto& t : threads) t.join();
  // Equality and not an upper bound: a check and a count done in two separate steps could let too
  // many through, and a count that is not taken back after a refusal would show in `tool_calls`.
  EXPECT_EQ(allowed.load(), kLimit);
  EXPECT_EQ(refused.load(), 64u * 8u - kLimit);
  EXPECT_EQ(shared.tool_calls(), kLimit);
}

TEST_F(TaskGateTest, IdentityOfRootAndChild) {
  TaskEnvelope root = zentu_types::test::make_root(files.delegate);
  files.root.sign(root);
  auto root_gate = gate_for(root);
  ASSERT_TRUE(root_gate.has_value()) << root_gate.error();
  // The second field, the parent task, is empty for a root. The last one, the agent instance, is
  // empty as well, because the envelope does not supply it.
  EXPECT_EQ(root_gate->identity_overlay(), (identity_ctx::IdentityContext{"task-root", "", "alice@example.com",
                                                                          "https://idp.example", "claude-code", ""}));

  // A child, its parent found in the parent folder.
  const TaskEnvelope child = files.signed_child(root, "task-child");
  // The folder has to exist before the root is written into it. The trust store's variable is
  // still set from `gate_for`, so the lines below change just what a child needs in addition.
  ASSERT_EQ(::mkdir(files.dir.file("parents").c_str(), 0700), 0);
  files.envelope(root, "parents/root.json");
  vars.set("ZENTU_PARENT_STORE_DIR", files.dir.file("parents"));
  vars.set("ZENTU_TASK_ENVELOPE", files.envelope(child, "child.json"));
  // A blank in front and a tab behind: both are trimmed, and the bare value must come back from
  // `audience()`.
  vars.set("ZENTU_TASK_AUDIENCE", " mcp://local\t");
  auto child_gate = TaskGate::from_env(clock);
  ASSERT_TRUE(child_gate.has_value()) << child_gate.error();
  EXPECT_EQ(child_gate->audience(), "mcp://local");
  const identity_ctx::IdentityContext overlay = child_gate->identity_overlay();
  EXPECT_EQ(overlay, (identity_ctx::IdentityContext{"task-child", "task-root", "alice@example.com",
                                                    "https://idp.example", "claude-code", ""}));

  // What the wrapper records: the environment under the envelope; a call
  // names neither another task nor, as the environment set it, another
  // agent instance.
  vars.set("ZENTU_TASK_ID", "env-task");
  vars.set("ZENTU_AGENT_INSTANCE", "pane-2");
  // The environment goes in first and the overlay second. Where the overlay has a value it wins,
  // so "env-task" gives way to "task-child"; where it is empty the environment shows through, so
  // the instance becomes "pane-2".
  const identity_ctx::AgentIdentity identity(identity_ctx::IdentityContext::from_env(), overlay);
  // The call's own metadata claims another task and, in two spellings, another agent instance.
  // None of the three may reach the recorded identity.
  auto meta = json::parse(R"({"zentu.dev/taskId":"task-other","agentInstance":"x","agent_instance":"pane-3"})");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(identity.for_call(*meta), (identity_ctx::IdentityContext{"task-child", "task-root", "alice@example.com",
                                                                     "https://idp.example", "claude-code", "pane-2"}));
}

}  // namespace
}  // namespace zentu::mcp::task_gate
