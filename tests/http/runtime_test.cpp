/*
 * Exercises the coroutine runtime from ordinary test threads: blocking work handed to a pool, a
 * runtime that blocks until its main task ends, the rotation over worker executors, and the wait
 * for a termination signal. Coroutine lambdas get their state as parameters, not captures, so none
 * of them depends on how long a closure object lives. Results come back as the task's value or
 * through references to locals, which stay valid because the calling thread blocks until the task
 * is done.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "http/runtime.hpp"

namespace zentu::http {
namespace {

TEST(HttpRuntime, BlockingPoolRunsOffTheWorkerAndReturnsTheResult) {
  // With a single worker the thread comparison is exact: a coroutine resumed by this loop can only
  // be on the thread it started on, whereas two workers could resume it on either.
  testing::Loop loop(1);
  BlockingPool pool(2);
  auto result = loop.run([](BlockingPool& pool) -> Task<std::pair<bool, bool>> {
    auto worker = std::this_thread::get_id();
    auto pool_thread = co_await pool.run([] { return std::this_thread::get_id(); });
    bool resumed_on_worker = std::this_thread::get_id() == worker;
    co_return std::pair{pool_thread != worker, resumed_on_worker};
  }(pool));
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);

  auto thrown = loop.run([](BlockingPool& pool) -> Task<std::string> {
    try {
      // The return type is spelled out because a lambda that only throws would be deduced to
      // return void.
      co_await pool.run([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }(pool));
  EXPECT_EQ(thrown, "disk full");
}

TEST(HttpRuntime, BlockOnRunsMainAndRethrows) {
  Runtime rt(2);
  int value = 0;
  rt.block_on([](int& v) -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    v = 7;
  }(value));
  EXPECT_EQ(value, 7);
  Runtime failing(1);
  EXPECT_THROW(failing.block_on([]() -> Task<void> {
    throw std::logic_error("x");
    // Makes the lambda a coroutine. Without it the exception would leave the plain call while the
    // argument is evaluated, before block_on ran, and the test would still pass.
    co_return;
  }()),
               std::logic_error);
}

TEST(HttpRuntime, WorkerExecutorsGoRoundTheWorkersEachOnItsOwnThread) {
  Runtime rt(3);
  std::vector<std::thread::id> seen;
  bool single = false;
  rt.block_on([](std::vector<std::thread::id>& out, bool& single) -> Task<void> {
    auto home = co_await boost::asio::this_coro::executor;
    WorkerExecutors workers(home);
    single = workers.single_threaded();
    for (int i = 0; i < 6; ++i) {
      // Run a task on the worker, noting which thread ran it.
      auto ex = workers.next();
      auto where = boost::asio::co_spawn(
          ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }, boost::asio::use_awaitable);
      // The spawned task starts when it is awaited, so finishing each one before the next round
      // keeps `seen` in the order the workers were handed out.
      auto id = co_await std::move(where);
      out.push_back(id);
    }
  }(seen, single));
  EXPECT_TRUE(single);
  ASSERT_EQ(seen.size(), 6u);
  // Three workers, visited in turn: the same three threads twice over.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_EQ(seen[1], seen[4]);
  EXPECT_EQ(seen[2], seen[5]);

  // A runtime run from inside a worker hands the worker its own back.
  Runtime outer(2);
  bool before = false, inside = false, after = false;
  outer.block_on([](bool& before, bool& inside, bool& after) -> Task<void> {
    before = on_runtime_worker();
    Runtime nested(1);
    nested.block_on([](bool& inside) -> Task<void> {
      inside = on_runtime_worker();
      co_return;
    }(inside));
    auto home = co_await boost::asio::this_coro::executor;
    after = on_runtime_worker() && WorkerExecutors(home).single_threaded();
  }(before, inside, after));
  EXPECT_TRUE(before);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(after);
  EXPECT_FALSE(on_runtime_worker());

  // Outside a runtime's threads the fallback is all there is.
  testing::Loop loop(1);
  WorkerExecutors outside(loop.executor());
  EXPECT_FALSE(outside.single_threaded());
  EXPECT_TRUE(outside.next() == loop.executor());
}

TEST(HttpRuntime, ShutdownSignalCompletesOnSigterm) {
  Runtime rt(1);
  // Starts as an error, so the check for a value fails unless the awaited signal has really been
  // stored.
  util::Result<int, std::string> got = util::unexpected(std::string("not run"));
  rt.block_on([](util::Result<int, std::string>& out) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // One thread: the raiser yields once, so the watcher below has installed
    // its handlers before the signal is raised.
    boost::asio::co_spawn(
        ex,
        []() -> Task<void> {
          co_await boost::asio::post(boost::asio::use_awaitable);
          ::raise(SIGTERM);
          co_return;
        },
        boost::asio::detached);
    out = co_await shutdown_signal();
  }(got));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), SIGTERM);
}

}  // namespace
}  // namespace zentu::http
