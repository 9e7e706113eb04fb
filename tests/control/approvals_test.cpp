/*
 * Checks the store that remembers approved calls for a limited time and lists calls still waiting
 * for approval, and then the parser for the body of a grant request. A call is identified by
 * server, tool, argument hash, task, schema digest and session; noting it makes it pending,
 * granting it clears it from pending and lets later checks succeed until the grant expires. Time
 * comes from a fake clock that moves only when a test advances it, so expiry and ordering are
 * checked to the nanosecond without sleeping. The bounds on both collections are tested in
 * sequence and under several threads.
 */
#include "control/approvals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zentu::control::approvals::ApprovalGrantBody;
using zentu::control::approvals::ApprovalStore;
using zentu::control::approvals::PendingApproval;
using zentu::util::FakeClock;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and its
// own clock.
class ApprovalStoreTest : public ::testing::Test {
 protected:
  // Declared before the store because members are initialised in order and the store is
  // constructed from this clock. Both share it, so advancing it here moves the store's time.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ApprovalStore store{clock};

  // Asks about one fixed call with no task and no schema digest, so the session is all that
  // varies. Tests using it have to grant exactly these parts.
  bool check_fs(std::string_view session) { return store.check("fs", "write_file", "a1", "", "", session); }
  // Takes the reason before the session, the reverse of note_pending, so that tests can leave out
  // the session more easily.
  void note(std::string_view args_hash, std::string_view reason = "ask", std::string_view session = "") {
    store.note_pending("fs", "write_file", args_hash, "", "", session, reason);
  }
  // Keeps the order of the listing, so tests can compare recency and content at once.
  std::vector<std::string> pending_hashes() {
    std::vector<std::string> out;
    for (const auto& p : store.pending()) out.push_back(p.args_hash);
    return out;
  }
};

TEST_F(ApprovalStoreTest, GrantWithoutSessionCoversEverySessionAndASessionGrantOnlyItsOwn) {
  EXPECT_FALSE(check_fs(""));
  // A grant for "s1" covers neither another session nor a call without one; the empty session is
  // not a wildcard when checking.
  store.grant("fs", "write_file", "a1", "", "", "s1", 60s);
  EXPECT_TRUE(check_fs("s1"));
  EXPECT_FALSE(check_fs("s2"));
  EXPECT_FALSE(check_fs(""));
  // Granted without a session, the same call is now covered everywhere, including "s2", which was
  // refused a moment ago.
  store.grant("fs", "write_file", "a1", "", "", "", 60s);
  EXPECT_TRUE(check_fs("s2"));
  EXPECT_TRUE(check_fs(""));
}

TEST_F(ApprovalStoreTest, KeysAreExactTextsOfAllSixParts) {
  store.grant("fs", "write_file", "a1", "task-1", "sha256:x", "s1", 60s);
  EXPECT_TRUE(store.check("fs", "write_file", "a1", "task-1", "sha256:x", "s1"));
  // Each row changes one part of the granted call: letter case, a trailing or leading space,
  // another digest, or an empty task. None may match, so parts are neither trimmed nor folded, and
  // an empty task does not stand for any task.
  const std::vector<std::vector<std::string>> others = {
      {"FS", "write_file", "a1", "task-1", "sha256:x", "s1"}, {"fs", "write_file ", "a1", "task-1", "sha256:x", "s1"},
      {"fs", "write_file", "A1", "task-1", "sha256:x", "s1"}, {"fs", "write_file", "a1", "", "sha256:x", "s1"},
      {"fs", "write_file", "a1", "task-1", "sha256:y", "s1"}, {"fs", "write_file", "a1", "task-1", "sha256:x", " s1"},
  };
  for (const auto& o : others) EXPECT_FALSE(store.check(o[0], o[1], o[2], o[3], o[4], o[5])) << o[0] << "|" << o[1];
}

TEST_F(ApprovalStoreTest, TextsHoldingTheSeparatorCannotStandInForAnotherCall) {
  // If the parts were simply joined with the byte 1F, this grant and the check below would give
  // the same key: "a", 1F, "b", 1F, "c". The literals are split so that the hex escape does not
  // take in the letter after it.
  store.grant(
      "a\x1f"
      "b",
      "c", "h", "", "", "", 60s);
  EXPECT_FALSE(store.check("a",
                           "b\x1f"
                           "c",
                           "h", "", "", ""));
  // Here the same text "s" moves from the session to the schema digest. Empty parts have to keep
  // their place, or the two calls would look alike.
  store.grant("fs", "rm", "h", "", "", "s", 60s);
  EXPECT_FALSE(store.check("fs", "rm", "h", "", "s", ""));
}

TEST_F(ApprovalStoreTest, GrantsLastTheirBoundedTimeAndNoLonger) {
  // The time asked for and the time the grant really lasts, which differ when the request falls
  // outside the allowed range.
  struct Case {
    zentu::util::Clock::duration ttl;
    zentu::util::Clock::duration lasts;
  };
  const Case cases[] = {
      {7200s, 3600s},                     // cut to an hour
      {ApprovalGrantBody{}.ttl(), 300s},  // no ttl_secs in the body
      {0s, 1ms},                          // at least a millisecond
      {45s, 45s},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeClock>();
    ApprovalStore s(fake);
    s.grant("fs", "write_file", "a1", "", "", "", c.ttl);
    // One nanosecond before the end the grant still holds, and at the end itself it does not. For
    // the 0s row that means valid at 999,999 ns and gone at 1 ms.
    fake->advance(c.lasts - 1ns);
    EXPECT_TRUE(s.check("fs", "write_file", "a1", "", "", "")) << c.ttl.count();
    fake->advance(1ns);  // exactly at the expiry
    EXPECT_FALSE(s.check("fs", "write_file", "a1", "", "", "")) << c.ttl.count();
  }
}

TEST_F(ApprovalStoreTest, ALaterGrantReplacesTheEarlierExpiry) {
  store.grant("fs", "write_file", "a1", "", "", "", 600s);
  // The later grant wins even though it is shorter: the call expires after 10 s, not after 600 s.
  store.grant("fs", "write_file", "a1", "", "", "", 10s);
  clock->advance(10s);
  EXPECT_FALSE(check_fs(""));
}

TEST_F(ApprovalStoreTest, ExpiredGrantsArePurged) {
  for (int i = 0; i < 100; ++i) store.grant("fs", "t", std::to_string(i), "", "", "", 10s);
  EXPECT_EQ(store.grant_count(), 100u);
  // Exactly the lifetime of the grants, so all 100 are expired but still counted until something
  // removes them.
  clock->advance(10s);
  // A check drops the expired grant it finds; the next grant drops them all.
  EXPECT_FALSE(store.check("fs", "t", "7", "", "", ""));
  EXPECT_EQ(store.grant_count(), 99u);
  store.grant("fs", "t", "new", "", "", "", 10s);
  // The remaining 99 expired grants went and the new one was added.
  EXPECT_EQ(store.grant_count(), 1u);
}

TEST_F(ApprovalStoreTest, LiveGrantsAreBoundedAndTheSoonestToExpireGoesFirst) {
  store.grant("fs", "t", "short", "", "", "", 1s);
  // Fills the store to its limit on top of "short", one grant more than it can hold. The clock
  // does not move, so "short" disappears by eviction and not because its second has passed.
  for (std::size_t i = 0; i < ApprovalStore::kMaxGrants; ++i)
    store.grant("fs", "t", std::to_string(i), "", "", "", 60s);
  EXPECT_EQ(store.grant_count(), ApprovalStore::kMaxGrants);
  EXPECT_FALSE(store.check("fs", "t", "short", "", "", ""));
  EXPECT_TRUE(store.check("fs", "t", "0", "", "", ""));
  EXPECT_TRUE(store.check("fs", "t", std::to_string(ApprovalStore::kMaxGrants - 1), "", "", ""));
  // Renewing a held grant evicts nothing.
  store.grant("fs", "t", "0", "", "", "", 120s);
  // The store is full at this point. Had the renewal of "0" been treated as an extra grant,
  // another one would have been pushed out to make room.
  EXPECT_TRUE(store.check("fs", "t", "1", "", "", ""));
}

TEST_F(ApprovalStoreTest, NotingAgainKeepsTheFirstReasonAndMovesItToTheFront) {
  note("a", "first reason");
  // Moving the clock gives each note its own time, so the order does not rest on ties.
  clock->advance(1s);
  note("b");
  clock->advance(1s);
  note("a", "second reason");
  const auto pending = store.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].args_hash, "a");
  // Noting a call again updates its place in the list but not what was recorded about it, so the
  // reason from the first note stays.
  EXPECT_EQ(pending[0].reason, "first reason");
  EXPECT_EQ(pending[1].args_hash, "b");
  // 24 characters ending in Z is the length of a UTC time with milliseconds, in the form
  // YYYY-MM-DDThh:mm:ss.mmmZ.
  EXPECT_EQ(pending[0].at.size(), 24u);
  EXPECT_EQ(pending[0].at.back(), 'Z');
  EXPECT_EQ(pending[0].server, "fs");
  EXPECT_EQ(pending[0].tool, "write_file");
}

TEST_F(ApprovalStoreTest, CallsNotedAtTheSameInstantListNewestFirst) {
  // The clock stands still throughout, so time alone cannot order these notes. The second note of
  // "x" still has to move it ahead of "z" and "y".
  note("x");
  note("y");
  note("z");
  note("x");
  EXPECT_EQ(pending_hashes(), (std::vector<std::string>{"x", "z", "y"}));
}

TEST_F(ApprovalStoreTest, TheLeastRecentlyNotedCallGivesWayToThe201st) {
  // Fills the list exactly to its limit, oldest first, with "0" as the next to be evicted.
  for (std::size_t i = 0; i < ApprovalStore::kMaxPending; ++i) {
    note(std::to_string(i));
    clock->advance(1ms);
  }
  note("0");  // seen again: now "1" is the least recently noted
  note("new");
  const auto hashes = pending_hashes();
  ASSERT_EQ(hashes.size(), ApprovalStore::kMaxPending);
  EXPECT_EQ(hashes[0], "new");
  EXPECT_EQ(hashes[1], "0");
  EXPECT_EQ(std::count(hashes.begin(), hashes.end(), "1"), 0);
  // With "1" evicted by "new" and "0" moved forward, "2" is now the oldest call left.
  EXPECT_EQ(hashes.back(), "2");
}

TEST_F(ApprovalStoreTest, GrantClearsThePendingCallAndItsSessionlessTwin) {
  note("a1", "ask", "s1");
  note("a1", "ask", "");
  note("a1", "ask", "s2");
  // Granting for "s1" settles the pending entry of that session and the one without a session. The
  // entry for "s2" stays, since this grant does not cover it.
  store.grant("fs", "write_file", "a1", "", "", "s1", 60s);
  const auto pending = store.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].session, "s2");
}

// A call not noted again for 30 minutes leaves the listing but stays held:
// noted once more it comes back with its first reason and time, and it can
// still be removed by a grant or evicted by the bound.
TEST(ApprovalStaleTest, AStaleCallIsUnlistedButHeld) {
  using Action = std::function<void(ApprovalStore&)>;
  // One thing that may happen to the call "old" at the moment it goes stale, with the expected
  // effect on the listing and on what the store still holds.
  struct Case {
    const char* name;
    Action then;
    std::vector<std::string> listed;  // args hashes, most recent first
    // Compared with pending_count(), which includes calls that have dropped out of the listing;
    // that is why "left alone" lists nothing but holds 1.
    std::size_t held;
    const char* reason_when_noted_again;  // "first" while "old" is held
  };
  const Case cases[] = {
      {"left alone", [](ApprovalStore&) {}, {}, 1, "first"},
      {"noted again",
       [](ApprovalStore& s) { s.note_pending("fs", "w", "old", "", "", "", "second"); },
       {"old"},
       1,
       "first"},
      {"another call noted",
       [](ApprovalStore& s) { s.note_pending("fs", "w", "fresh", "", "", "", "why"); },
       {"fresh"},
       2,
       "first"},
      {"granted", [](ApprovalStore& s) { s.grant("fs", "w", "old", "", "", "", 1ms); }, {}, 0, "again"},
      {"bound reached",
       [](ApprovalStore& s) {
         // Together with "old" this is one call more than the limit, so "old", the least recently
         // noted, is evicted.
         for (std::size_t i = 0; i < ApprovalStore::kMaxPending; ++i)
           s.note_pending("fs", "w", std::to_string(i), "", "", "", "why");
       },
       [] {
         std::vector<std::string> newest_first;
         // Tests before decrementing, so the unsigned index runs from kMaxPending - 1 down to 0
         // and the loop ends without wrapping.
         for (std::size_t i = ApprovalStore::kMaxPending; i-- > 0;) newest_first.push_back(std::to_string(i));
         return newest_first;
       }(),
       ApprovalStore::kMaxPending, "again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    ApprovalStore store(clock);
    store.note_pending("fs", "w", "old", "", "", "", "first");
    const std::string first_at = store.pending().at(0).at;
    // One nanosecond short of the window the call is still listed; the next step puts it exactly
    // on the limit, where it no longer is.
    clock->advance(ApprovalStore::kPendingWindow - 1ns);
    ASSERT_EQ(store.pending().size(), 1u);
    clock->advance(1ns);  // exactly 30 minutes unseen
    c.then(store);
    std::vector<std::string> listed;
    for (const auto& p : store.pending()) listed.push_back(p.args_hash);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(store.pending_count(), c.held);
    // Noting "old" once more shows whether its record survived: a held one answers with the reason
    // "first", while a removed one starts anew with "again".
    store.note_pending("fs", "w", "old", "", "", "", "again");
    const auto now_listed = store.pending();
    ASSERT_FALSE(now_listed.empty());
    EXPECT_EQ(now_listed[0].args_hash, "old");
    EXPECT_EQ(now_listed[0].reason, c.reason_when_noted_again);
    // Compared as text, not as pointers. The original time is expected only if the record was
    // kept; a new record takes the later clock time.
    if (std::string_view(c.reason_when_noted_again) == "first") {
      EXPECT_EQ(now_listed[0].at, first_at);
    }
  }
}

TEST_F(ApprovalStoreTest, BoundsHoldUnderConcurrentNotesAndGrants) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // running. The store is used by reference, which requires the joins below to come before the
    // fixture ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Unique for each thread and step, so the threads produce 6 * 500 = 3000 different calls.
        const std::string h = std::to_string(t) + "-" + std::to_string(i);
        store.note_pending("srv", "tool", h, "", "", "s", "why");
        if (i % 3 == 0) store.grant("srv", "tool", h, "", "", "", 60s);
        (void)store.check("srv", "tool", h, "", "", "s");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.pending_count(), ApprovalStore::kMaxPending);
  EXPECT_LE(store.pending().size(), ApprovalStore::kMaxPending);
  // Granted without session, so it covers the call in session "s".
  EXPECT_TRUE(store.check("srv", "tool", "5-498", "", "", "s"));
}

TEST(ApprovalGrantBodyTest, ReadsObjectsAndArrays) {
  // Unknown keys such as "x" are ignored, and a null counts as an absent value, as the schema
  // digest shows.
  auto full = ApprovalGrantBody::parse(
      R"({"server":"fs","tool":"w","args_hash":"h","task_id":"t","schema_digest":null,"session":"s","ttl_secs":7,"x":1})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->server, "fs");
  EXPECT_EQ(full->task_id.value_or(""), "t");
  EXPECT_FALSE(full->schema_digest.has_value());
  EXPECT_EQ(full->session.value_or(""), "s");
  EXPECT_EQ(full->ttl(), 7s);

  auto minimal = ApprovalGrantBody::parse(R"({"server":"fs","tool":"w","args_hash":"h"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->ttl(), 300s);
  EXPECT_EQ(minimal->session.value_or(""), "");

  // An array gives the fields by position: server, tool, args hash, task, schema digest, session
  // and lifetime. Null holds the place of an optional field that is left out.
  auto array = ApprovalGrantBody::parse(R"(["fs","w","h",null,"d",null,60])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->schema_digest.value_or(""), "d");
  EXPECT_EQ(array->ttl(), 60s);

  // The largest 64-bit number of seconds must not overflow into a short or negative duration. Any
  // result of at least kMaxTtl will do, because the store cuts longer lifetimes itself.
  auto huge = ApprovalGrantBody::parse(R"({"server":"fs","tool":"w","args_hash":"h","ttl_secs":18446744073709551615})");
  ASSERT_TRUE(huge);
  EXPECT_GE(huge->ttl(), ApprovalStore::kMaxTtl);
}

TEST(ApprovalGrantBodyTest, RefusesInvalidBodiesWithTheReaderMessage) {
  // Pairs a body with a piece of text its error has to contain: a missing field, a repeated one, a
  // body that is neither object nor array, a negative lifetime, and a number where text belongs.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"server":"fs","args_hash":"h"})", "missing field `tool`"},
      {R"({"server":"fs","server":"x","tool":"w","args_hash":"h"})", "duplicate field `server`"},
      {R"("fs")", "struct ApprovalGrantBody"},
      {R"({"server":"fs","tool":"w","args_hash":"h","ttl_secs":-1})", "u64"},
      {R"({"server":1,"tool":"w","args_hash":"h"})", "a string"},
  };
  for (const auto& [body, message] : cases) {
    auto r = ApprovalGrantBody::parse(body);
    // Stops the test if a body is accepted, because the next line reads the error of the result.
    ASSERT_FALSE(r) << body;
    // Searches for a part of the message instead of comparing all of it, so surrounding detail may
    // vary.
    EXPECT_NE(r.error().message.find(message), std::string::npos) << body << " -> " << r.error().message;
  }
}

}  // namespace
