/*
 * Exercises the schema worker pool from outside, through what submit returns and what reaches a
 * reply channel. Jobs either answer at once, throw, or block on a gate the test opens, which makes
 * the number of running and queued jobs predictable. Other tests cover a worker that cannot start,
 * closed channels and a pool destroyed while jobs wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "schema_support.hpp"

namespace {

using zentu_schema::pool::OneShot;
using zentu_schema::pool::SchemaPool;
using zentu_schema::test::BlockingJob;

// The reply tells which path was taken: "done" from run, "failed unexpectedly" from fail.
class ReplyJob final : public zentu_schema::pool::Job {
 public:
  ReplyJob(bool throws, OneShot<std::string>::Sender reply) : throws_(throws), reply_(std::move(reply)) {}
  void run() override {
    // Throws before sending, so the sender is still unused when fail needs it.
    if (throws_) throw std::runtime_error("boom");
    reply_.send("done");
  }
  void fail() noexcept override { reply_.send("failed unexpectedly"); }

 private:
  bool throws_;
  OneShot<std::string>::Sender reply_;
};

// Submits one job and waits for its reply. The job owns the sender, so a job destroyed without
// replying closes the channel.
std::optional<std::string> round_trip(SchemaPool& pool, bool throws) {
  auto [sender, receiver] = OneShot<std::string>::make();
  EXPECT_EQ(pool.submit(std::make_unique<ReplyJob>(throws, std::move(sender))), SchemaPool::Submit::Accepted);
  return receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5));
}

TEST(SchemaPool, FourRunSixteenWaitAndTheTwentyFirstIsRefusedAtOnce) {
  auto pool = SchemaPool::create();
  ASSERT_TRUE(pool);
  auto blocker = std::make_shared<zentu_schema::test::Blocker>();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(pool->submit(std::make_unique<BlockingJob>(blocker)), SchemaPool::Submit::Accepted);
  // Waiting here makes sure four jobs have left the queue. Had all 20 been submitted at once, slow
  // workers could leave more than 16 waiting and cause an early refusal. With one already queued,
  // the next 15 fill it exactly.
  blocker->started.wait_for(4);
  // Four run; the fifth waits in the queue.
  for (int i = 5; i < 20; ++i)
    ASSERT_EQ(pool->submit(std::make_unique<BlockingJob>(blocker)), SchemaPool::Submit::Accepted);
  EXPECT_EQ(pool->submit(std::make_unique<BlockingJob>(blocker)), SchemaPool::Submit::QueueFull);
  EXPECT_EQ(blocker->started.count(), 4);
  blocker->gate.open();
  // The refused job never runs, so the count ends at 20 and not 21.
  blocker->started.wait_for(20);
  EXPECT_EQ(round_trip(*pool, false), "done");
}

TEST(SchemaPool, AFailureEscapingAJobIsCaughtAndTheSameWorkerGoesOn) {
  SchemaPool::Options one;
  // With a single worker, a reply after a throw proves that the same thread survived it.
  one.workers = 1;
  auto pool = SchemaPool::create(one);
  ASSERT_TRUE(pool);
  EXPECT_EQ(round_trip(*pool, true), "failed unexpectedly");
  EXPECT_EQ(round_trip(*pool, false), "done");
  EXPECT_EQ(round_trip(*pool, true), "failed unexpectedly");
  EXPECT_EQ(round_trip(*pool, false), "done");
}

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(SchemaPool, AWorkerThatCannotStartLeavesNoPoolAndTheStartedOnesEnd) {
  SchemaPool::Options options;
  options.name_prefix = "zt-refused-";
  std::vector<unsigned> asked;
  options.may_start = [&](unsigned index) {
    asked.push_back(index);
    return index != 3;
  };
  EXPECT_FALSE(SchemaPool::create(options));
  // Workers are asked for in order, and the first refusal stops the start-up.
  EXPECT_EQ(asked, (std::vector<unsigned>{0, 1, 2, 3}));
  // The three started workers find the queue closed and end; the wait has
  // no time limit of its own (the test runner's applies).
  while (threads_named("zt-refused-") != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A pool that starts every worker names them all before it is handed out.
  options.name_prefix = "zt-started-";
  options.may_start = nullptr;
  auto pool = SchemaPool::create(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ(threads_named("zt-started-"), 4);
}

TEST(SchemaPool, AReplyChannelClosedWithoutAReplyGivesNothing) {
  std::optional<OneShot<int>::Receiver> receiver;
  {
    // The receiver is moved out of the scope, so only the sender is destroyed at its end.
    auto [sender, r] = OneShot<int>::make();
    receiver.emplace(std::move(r));
  }  // the sender is dropped unsent
  EXPECT_FALSE(receiver->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5)));
  // A sender whose receiver left drops its reply.
  auto [sender, r] = OneShot<int>::make();
  { auto gone = std::move(r); }
  sender.send(5);
}

TEST(SchemaPool, JobsStillQueuedWhenThePoolGoesAreDroppedAndTheirCallersReleased) {
  SchemaPool::Options one;
  one.workers = 1;
  auto pool = SchemaPool::create(one);
  auto blocker = std::make_shared<zentu_schema::test::Blocker>();
  ASSERT_EQ(pool->submit(std::make_unique<BlockingJob>(blocker)), SchemaPool::Submit::Accepted);
  // Once the only worker is held by the blocking job, the next job is sure to stay in the queue.
  blocker->started.wait_for(1);
  auto [sender, receiver] = OneShot<std::string>::make();
  ASSERT_EQ(pool->submit(std::make_unique<ReplyJob>(false, std::move(sender))), SchemaPool::Submit::Accepted);
  // Returns while the first job is still blocked, as the gate opens only afterwards. Destroying
  // the pool must therefore not wait for running jobs, or this would hang.
  pool.reset();
  EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5)));
  blocker->gate.open();
}

}  // namespace
