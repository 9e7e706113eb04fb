/*
 * Checks the removal of text blocks that the previous text in the same scope already held.
 * split_blocks cuts a text into blocks, compress_message drops those in the scope's memory and
 * then replaces that memory, and compress_unified_request does this for the system prompt and then
 * the user messages in order. Calls therefore build on each other, and most tests first send a
 * text just to fill the memory. A fake clock drives the idle timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "compressor/state_tracker.hpp"

using namespace zentu;
using compressor::CompressedText;
using compressor::split_blocks;
using compressor::StateTracker;
using models::unified::UnifiedMessage;
using models::unified::UnifiedRequest;

namespace {

// Content is a JSON value because a message may hold either a plain string or an array of parts.
UnifiedMessage msg(std::string role, json::Value content) {
  UnifiedMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

UnifiedRequest request(std::string system, std::vector<UnifiedMessage> messages) {
  UnifiedRequest r;
  r.model = "m";
  r.system = models::unified::SystemPrompt(std::move(system));
  r.messages = std::move(messages);
  return r;
}

// GoogleTest builds a new fixture for each test, so every one starts with an empty memory. The
// clock must be declared before the tracker, whose initializer uses it.
class Tracker : public ::testing::Test {
 protected:
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  StateTracker tracker{100, util::Duration::from_secs(60), clock};
};

// A block ends at a blank line or before a line that starts with a marker such as "<", "```" or
// "===". A closing fence is such a line too, so "```\nafter" becomes a block of its own.
TEST(SplitBlocks, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"paragraphs trimmed", "  a \n\n\n b\n\nc  ", {"a", "b", "c"}},
      {"tag starts a block", "intro\n<file a>x</file>", {"intro", "<file a>x</file>"}},
      {"fence starts a block", "intro\n```py\nx\n```\nafter", {"intro", "```py\nx", "```\nafter"}},
      {"rule starts a block", "title\n===\nbody", {"title", "===\nbody"}},
      {"white space only is one untrimmed block", " \n\n \t", {" \n\n \t"}},
      {"single line", "one", {"one"}},
      {"marker mid-line is no break", "a < b\nc", {"a < b\nc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_blocks(c.in), c.out) << c.name;
}

// The flag tells whether anything was removed. The first text has nothing to be compared with and
// comes back whole, but its "B" is what the second call drops.
TEST_F(Tracker, FirstTextIsKeptButRemembered) {
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nB"), (CompressedText{"A\n\nB", false}));
  EXPECT_EQ(tracker.compress_message("t:s", "B\n\nC"), (CompressedText{"C", true}));
}

// Blocks are looked up one by one, so a different order does not make them new. An empty text with
// the flag set means that all was seen, unlike an empty input, which gives false.
TEST_F(Tracker, EveryBlockSeenGivesEmptyText) {
  tracker.compress_message("t:s", "A\n\nB\n\nC");
  EXPECT_EQ(tracker.compress_message("t:s", "C\n\nA"), (CompressedText{"", true}));
}

// White space around a block is ignored in the comparison, but "gamma  delta" with its inner
// spaces is a different block from "gamma".
TEST_F(Tracker, BlocksCompareTrimmedButExactInside) {
  tracker.compress_message("t:s", "alpha beta\n\ngamma");
  EXPECT_EQ(tracker.compress_message("t:s", "   alpha beta  \n\ngamma  delta"), (CompressedText{"gamma  delta", true}));
}

// After the second call the memory holds "B" alone, so "A" counts as new again although the scope
// saw it earlier.
TEST_F(Tracker, MemoryIsReplacedNotMerged) {
  tracker.compress_message("t:s", "A");
  tracker.compress_message("t:s", "B");
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nB"), (CompressedText{"A", true}));
}

// Blocks are compared with the previous text, not with each other: both copies of "B" stay because
// the memory held only "A".
TEST_F(Tracker, RepeatWithinOneTextIsKept) {
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nA"), (CompressedText{"A\n\nA", false}));
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nB\n\nB"), (CompressedText{"B\n\nB", true}));
}

// Had the empty text replaced the memory, the last call would keep "A".
TEST_F(Tracker, EmptyTextLeavesMemoryAlone) {
  tracker.compress_message("t:s", "A");
  EXPECT_EQ(tracker.compress_message("t:s", ""), (CompressedText{"", false}));
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nB"), (CompressedText{"B", true}));
}

// The whole key string names the scope, so a difference in either part of "t1:s" gives a separate
// memory.
TEST_F(Tracker, ScopesAreIndependent) {
  tracker.compress_message("t1:s", "A");
  EXPECT_FALSE(tracker.compress_message("t2:s", "A").removed);
  EXPECT_FALSE(tracker.compress_message("t1:s2", "A").removed);
  EXPECT_TRUE(tracker.compress_message("t1:s", "A\n\nB").removed);
}

// Each call restarts the 60 seconds, so the scope is still known at 59 and at 118 seconds. At 178
// it has been idle for exactly 60, which already counts as expired.
TEST_F(Tracker, IdleScopeIsForgotten) {
  tracker.compress_message("t:s", "A");
  clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(tracker.compress_message("t:s", "A\n\nB").removed);  // renews the idle time
  clock->advance(std::chrono::seconds(59));
  EXPECT_TRUE(tracker.compress_message("t:s", "B\n\nC").removed);
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(tracker.compress_message("t:s", "B\n\nC"), (CompressedText{"B\n\nC", false}));
}

// A zero capacity must still hold all 10,000 scopes, including "t:0", the oldest. The zero
// duration becomes 3600 seconds: the call at 3599 finds the scope and renews it, and a full 3600
// later it is gone.
TEST(TrackerBounds, ZeroSettingsMeanDefaults) {
  auto clock = std::make_shared<util::FakeClock>();
  StateTracker t(0, util::Duration{}, clock);
  for (int i = 0; i < 10'000; ++i) t.compress_message("t:" + std::to_string(i), "A");
  clock->advance(std::chrono::seconds(3599));
  EXPECT_TRUE(t.compress_message("t:0", "A").removed);  // neither evicted nor idle yet
  clock->advance(std::chrono::seconds(3600));
  EXPECT_FALSE(t.compress_message("t:0", "A").removed);
}

// With room for one scope, storing "b" pushes out "a", so the repeated "A" is treated as a first
// text.
TEST(TrackerBounds, CapacityEvictsAScope) {
  StateTracker t(1, util::Duration::from_secs(60));
  t.compress_message("a", "A");
  t.compress_message("b", "A");
  EXPECT_FALSE(t.compress_message("a", "A").removed);
}

// The system text fills the memory with A and B, so the first user text loses "B". That text then
// becomes the memory, which is why "C" goes from the last one.
TEST_F(Tracker, WithinRequestEachUserTextFollowsThePreviousText) {
  auto out = tracker.compress_unified_request(
      "t:s", request("A\n\nB", {msg("user", "B\n\nC"), msg("assistant", "C\n\nD"), msg("user", "C\n\nD\n\nE")}), false);
  EXPECT_EQ(out.system.text(), "A\n\nB");
  EXPECT_EQ(out.messages[0].content, "C");
  EXPECT_EQ(out.messages[1].content, "C\n\nD");  // assistant never touched
  // The assistant text updated nothing: "D" was not in the memory.
  EXPECT_EQ(out.messages[2].content, "D\n\nE");
}

// The memory outlives the request: it holds "ctx" and "q1" when the second system prompt arrives,
// so "ctx" is dropped from that prompt.
TEST_F(Tracker, AcrossRequestsSystemFollowsLastUserText) {
  tracker.compress_unified_request("t:s", request("S", {msg("user", "ctx\n\nq1")}), false);
  auto out = tracker.compress_unified_request("t:s", request("ctx\n\nS2", {msg("user", "q2")}), false);
  EXPECT_EQ(out.system.text(), "S2");
  EXPECT_EQ(out.messages[0].content, "q2");
}

TEST_F(Tracker, OtherRolesNeitherChangeNorUpdateMemory) {
  auto in = request("", {msg("user", "A"), msg("tool", "A\n\nB"), msg("assistant", "B"), msg("system", "A")});
  auto out = tracker.compress_unified_request("t:s", in, true);
  // Starts at 1 because message 0 is the user text, the only one here that may be edited.
  for (std::size_t i = 1; i < in.messages.size(); ++i) EXPECT_EQ(out.messages[i], in.messages[i]);
  // "A" goes and "B" stays, so the memory still holds the user text and nothing from the tool or
  // assistant messages after it.
  EXPECT_EQ(tracker.compress_message("t:s", "A\n\nB"), (CompressedText{"B", true}));
}

// Only parts whose type is "text" and whose text is a string are edited. An image part with a text
// member, a number as text and a bare string pass through, so just indexes 0 and 4 differ.
TEST_F(Tracker, ArrayContentTextPartsOnly) {
  json::Value parts = json::Value::array({
      {{"type", "text"}, {"text", "A\n\nB"}},
      {{"type", "image_url"}, {"image_url", {{"url", "A"}}}, {"text", "A"}},
      {{"type", "text"}, {"text", 5}},
      "A",
      {{"type", "text"}, {"text", "B\n\nC"}},
  });
  auto out = tracker.compress_unified_request("t:s", request("A", {msg("user", parts)}), false);
  json::Value want = parts;
  want[0]["text"] = "B";
  want[4]["text"] = "C";
  EXPECT_EQ(out.messages[0].content, want);
}

// The original text is put back, not the shrunk one: the two trailing spaces survive although
// shrinking is on.
TEST_F(Tracker, MessageThatWouldBeEmptiedKeepsItsText) {
  auto out = tracker.compress_unified_request(
      "t:s",
      request("Same  \n\nText", {msg("user", "Same\n\nText  "),
                                 msg("user", json::Value::array({{{"type", "text"}, {"text", "Same\n\nText"}}}))}),
      true);
  EXPECT_EQ(out.messages[0].content, "Same\n\nText  ");
  EXPECT_EQ(out.messages[1].content[0]["text"], "Same\n\nText");
}

// Unlike a user message, a system prompt given as one string may lose all its text.
TEST_F(Tracker, SystemTextMayBecomeEmpty) {
  tracker.compress_message("t:s", "S");
  auto out = tracker.compress_unified_request("t:s", request("S", {}), false);
  EXPECT_EQ(out.system.text(), "");
}

// The memory is empty and no block repeats, so each change seen here comes from shrinking alone.
TEST_F(Tracker, ShrinkAppliesEvenWhenNothingIsRemoved) {
  auto out = tracker.compress_unified_request(
      "t:s", request("sys  \n\n\n\nmore", {msg("user", "q  \n\n\n```python\nx = 1  # c\n```")}), true);
  EXPECT_EQ(out.system.text(), "sys\n\nmore");
  EXPECT_EQ(out.messages[0].content, "q\n\n```python\nx = 1  \n```");
}

TEST_F(Tracker, WithoutShrinkTextsStayAsTheyAre) {
  auto out = tracker.compress_unified_request("t:s", request("sys  ", {msg("user", "q  \n\n\n")}), false);
  EXPECT_EQ(out.system.text(), "sys  ");
  EXPECT_EQ(out.messages[0].content, "q  \n\n\n");
}

// System blocks (every Claude Code request): each block's text is edited in
// place, its members stay, and the blocks together are one text to the
// memory; a block never becomes empty.
TEST_F(Tracker, SystemBlocksAreEditedInPlaceAsOneText) {
  UnifiedRequest r;
  r.model = "m";
  r.system.blocks = true;
  const json::Value ephemeral = {{"type", "ephemeral"}};
  r.system.pieces = {
      {{{"type", "text"}, {"text", "billing  "}}, false},
      {{{"type", "text"}, {"text", "ctx\n\n\n\nrules  "}, {"cache_control", ephemeral}}, false},
      {{{"type", "text"}, {"text", "ctx"}, {"cache_control", ephemeral}}, false},
  };
  r.messages = {msg("user", "rules\n\nquestion")};
  auto out = tracker.compress_unified_request("t:s", r, true);
  ASSERT_EQ(out.system.pieces.size(), 3u);
  EXPECT_EQ(out.system.pieces[0].value, (json::Value{{"type", "text"}, {"text", "billing"}}));
  EXPECT_EQ(out.system.pieces[1].value,
            (json::Value{{"type", "text"}, {"text", "ctx\n\nrules"}, {"cache_control", ephemeral}}));
  // "ctx" was in the memory before (the first blocks), yet a block keeps
  // its text rather than go upstream empty.
  EXPECT_EQ(out.system.pieces[2].value, (json::Value{{"type", "text"}, {"text", "ctx"}, {"cache_control", ephemeral}}));
  // The user text follows the whole system prompt.
  EXPECT_EQ(out.messages[0].content, "question");

  // Next request: the system blocks are compared with the last user text.
  r.messages = {msg("user", "billing")};
  // A fresh scope is primed with "rules" alone, so nothing from the first request can affect the
  // result.
  tracker.compress_unified_request("t:s2", request("", {msg("user", "rules")}), false);
  auto next = tracker.compress_unified_request("t:s2", r, false);
  // Shrinking is off, so "billing" keeps its two spaces, and text() joins the blocks with nothing
  // in between.
  EXPECT_EQ(next.system.text(), "billing  ctxctx");  // "rules" went from the second block
}

}  // namespace
