/*
 * Pins the small value types that other code stores or displays: reason codes and their texts, the
 * parsing of the enforcement mode, and decision ids. Each reason is taken from byte to value, back
 * to byte and out to text. Mode parsing has no failure result, since unknown text falls back to
 * Enforce. Decision ids are compared with known SHA-256 digests.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "types/decision.hpp"
#include "types/mode.hpp"
#include "types/reason.hpp"
#include "util/crypto.hpp"

using zentu_types::decision::DecisionId;
using zentu_types::mode::EnforcementMode;
using zentu_types::reason::TaskReason;
namespace reason = zentu_types::reason;

namespace {

TEST(TaskReason, EveryCodeDisplaysItsText) {
  // The position in this list is the byte code, so the order matters as much as the words: index 9
  // must be task_parent_digest_mismatch.
  const char* expected[] = {
      "task_missing",
      "task_malformed",
      "task_schema_invalid",
      "task_signature_invalid",
      "task_key_untrusted",
      "task_key_revoked",
      "task_not_yet_valid",
      "task_expired",
      "task_parent_missing",
      "task_parent_digest_mismatch",
      "task_cycle",
      "task_delegation_depth",
      "task_capability_expansion",
      "task_principal_mismatch",
      "task_agent_mismatch",
      "task_action_out_of_scope",
      "task_budget_exhausted",
  };
  // Checked before the loop, because the loop indexes expected by code. A new reason without a
  // text here stops the test instead of reading past the array.
  ASSERT_EQ(std::size(expected), reason::kTaskReasonCount);
  for (std::uint8_t code = 0; code < reason::kTaskReasonCount; ++code) {
    auto r = reason::from_byte(code);
    ASSERT_TRUE(r.has_value()) << int(code);
    EXPECT_EQ(reason::to_byte(*r), code);
    std::ostringstream os;
    os << *r;
    EXPECT_EQ(os.str(), expected[code]) << int(code);
    EXPECT_EQ(reason::text(*r), expected[code]);
  }
  EXPECT_EQ(reason::text(TaskReason::TaskParentDigestMismatch), "task_parent_digest_mismatch");
  EXPECT_EQ(reason::to_byte(TaskReason::TaskParentDigestMismatch), 9);
}

// The 17 reasons use bytes 0 to 16, so 17 is the first value refused. 255 stands for "allowed" and
// must not turn into a reason.
TEST(TaskReason, BytesAbove16AreNoReason) {
  EXPECT_FALSE(reason::from_byte(17).has_value());
  EXPECT_FALSE(reason::from_byte(reason::kAllowedByte).has_value());
  EXPECT_EQ(reason::kAllowedByte, 255);
}

TEST(EnforcementModeParse, Table) {
  struct Case {
    std::string text;
    EnforcementMode::Value want;
  };
  const Case cases[] = {
      {" Audit\n", EnforcementMode::Audit},
      {"AUDIT", EnforcementMode::Audit},
      {"aud it", EnforcementMode::Enforce},
      {"", EnforcementMode::Enforce},
      {" \t\u3000\u00a0", EnforcementMode::Enforce},
      {"enforce", EnforcementMode::Enforce},
      {"block", EnforcementMode::Enforce},
      {"strict", EnforcementMode::Enforce},
      {"Disabled", EnforcementMode::Disabled},
      {"off", EnforcementMode::Disabled},
      {"none", EnforcementMode::Disabled},
      {"log", EnforcementMode::Audit},
      {"warn", EnforcementMode::Audit},
      {"observe", EnforcementMode::Audit},
      {"\u00d6FF", EnforcementMode::Enforce},  // non-ASCII capital is not folded
      {"\u2003off\u2029", EnforcementMode::Disabled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnforcementMode::parse(c.text), c.want) << "[" << c.text << "]";
  }
  // The number is pinned as well as the names, so reordering the enumerators shows up here.
  EXPECT_EQ(static_cast<int>(EnforcementMode::Enforce), 3);
  EXPECT_EQ(EnforcementMode(EnforcementMode::Disabled).name(), "disabled");
  EXPECT_EQ(EnforcementMode(EnforcementMode::Audit).name(), "audit");
  EXPECT_EQ(EnforcementMode(EnforcementMode::Enforce).name(), "enforce");
}

TEST(DecisionId, IsTheSha256OfTheFingerprint) {
  // SHA-256 of the empty input.
  auto empty = DecisionId::from_fingerprint("");
  EXPECT_EQ(zentu::util::crypto::hex_lower(empty.bytes()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto abc = DecisionId::from_fingerprint("abc");
  EXPECT_EQ(zentu::util::crypto::hex_lower(abc.bytes()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc, DecisionId::from_fingerprint("abc"));
  EXPECT_NE(abc, DecisionId::from_fingerprint("abd"));
  // The explicit length is needed: built from the pointer alone, the view would end at the zero
  // byte and be empty. One zero byte must hash differently from no input.
  EXPECT_NE(empty, DecisionId::from_fingerprint(std::string_view("\0", 1)));
}

}  // namespace
