#include "http/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry/log.hpp"
#include "util/thread_name.hpp"

namespace zentu::http {

namespace asio = boost::asio;

struct WorkerExecutors::Workers {
  std::vector<Executor> executors;
  std::atomic<std::size_t> next{0};
};

namespace {
// An io_context whose pending work can be destroyed on its own, before any
// context is destroyed: a task on one worker may own a socket of another
// (through shared state), and a socket must not outlive its context.
struct WorkerContext : asio::io_context {
  WorkerContext() : asio::io_context(1) {}
  void discard_pending() { shutdown(); }
};
}  // namespace

struct Runtime::Impl {
  // One io_context per worker thread; each is only ever run by its own
  // thread, which the concurrency hint tells the scheduler.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::shared_ptr<WorkerExecutors::Workers> workers = std::make_shared<WorkerExecutors::Workers>();

  void stop_all() {
    for (auto& c : contexts) c->stop();
  }
};

namespace {
// The workers of the Runtime whose block_on runs the calling thread.
thread_local std::shared_ptr<WorkerExecutors::Workers> t_workers;
}  // namespace

std::size_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = usable_cores();
  threads_ = threads;
  impl_->contexts.reserve(threads);
  impl_->workers->executors.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->contexts.push_back(std::make_unique<WorkerContext>());
    impl_->workers->executors.push_back(impl_->contexts.back()->get_executor());
  }
}

Runtime::~Runtime() {
  impl_->stop_all();
  for (auto& c : impl_->contexts) c->discard_pending();
}

Executor Runtime::executor() const { return impl_->contexts.front()->get_executor(); }

void Runtime::block_on(asio::awaitable<void> main) {
  auto& first = *impl_->contexts.front();
  std::exception_ptr failure;
  asio::co_spawn(first, std::move(main), [&](std::exception_ptr e) {
    failure = e;
    impl_->stop_all();
  });
  // The other workers idle until work is posted to them, and stop with the
  // first one.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.reserve(threads_);
  for (std::size_t i = 1; i < threads_; ++i) guards.push_back(asio::make_work_guard(*impl_->contexts[i]));
  auto run = [this](std::size_t i) {
    // The main thread keeps the process's own name.
    if (i > 0) util::set_thread_name("zentu-worker");
    // A runtime may be run from inside another one's worker (a blocking
    // fetch at start-up): that thread gets its own workers back after.
    auto outer = std::exchange(t_workers, impl_->workers);
    impl_->contexts[i]->run();
    t_workers = std::move(outer);
  };
  std::vector<std::thread> workers;
  workers.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) workers.emplace_back(run, i);
  run(0);
  impl_->stop_all();
  for (auto& t : workers) t.join();
  guards.clear();
  if (failure) std::rethrow_exception(failure);
}

bool on_runtime_worker() noexcept { return t_workers != nullptr; }

WorkerExecutors::WorkerExecutors(Executor fallback) : fallback_(std::move(fallback)), workers_(t_workers) {}

Executor WorkerExecutors::next() {
  if (!workers_) return fallback_;
  auto& list = workers_->executors;
  return list[workers_->next.fetch_add(1, std::memory_order_relaxed) % list.size()];
}

void spawn_detached(const Executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ZLOG_ERROR("zentu_proxy::http", "background task failed", {"error", ex.what()});
    } catch (...) {
      ZLOG_ERROR("zentu_proxy::http", "background task failed");
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

asio::awaitable<void> BlockingPool::run_erased(std::function<void()> fn) {
  // The work is posted to the pool by hand and the caller resumed on its own
  // executor. No cancellation is wired through: a caller cancelled while the
  // work runs (its client went away) waits for the work to finish, so the
  // work never outlives what it references, and nothing is thrown on a pool
  // thread (an exception escaping there would end the process).
  auto caller = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn, &failure, caller](auto handler) {
        auto work = asio::make_work_guard(caller);
        asio::post(impl_->pool,
                   [&fn, &failure, caller, work = std::move(work), handler = std::move(handler)]() mutable {
                     try {
                       fn();
                     } catch (...) {
                       failure = std::current_exception();
                     }
                     asio::post(caller, std::move(handler));
                   });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

void BlockingPool::post(std::function<void()> fn) {
  asio::post(impl_->pool, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      ZLOG_ERROR("zentu_proxy::http", "background work failed", {"error", e.what()});
    } catch (...) {
      ZLOG_ERROR("zentu_proxy::http", "background work failed");
    }
  });
}

asio::awaitable<util::Result<int, std::string>> shutdown_signal() {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return util::unexpected(std::string("failed to install Ctrl+C handler"));
  signals.add(SIGTERM, ec);
  if (ec) co_return util::unexpected(std::string("failed to install signal handler"));
  auto [wait_ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) {
    // Cancelled: the awaiting task is being torn down.
    throw boost::system::system_error(wait_ec);
  }
  co_return number;
}

}  // namespace zentu::http
