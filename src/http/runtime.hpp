#pragma once
// The process-wide runtime: worker threads (one per core by default), each
// running its own io_context, so that a connection and everything its
// requests wait on (upstream sockets, timers) stay on one thread; a separate
// blocking pool for work that must not hold a worker (database writes,
// embeddings, scans, plugin calls); and the shutdown-signal watcher.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace zentu::http {

using Executor = boost::asio::any_io_executor;

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores() noexcept;

class Runtime {
 public:
  // threads == 0: one per usable core.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's executor: where block_on's task runs.
  Executor executor() const;
  std::size_t threads() const noexcept { return threads_; }

  // Runs `main` on the worker pool and blocks the calling thread until it
  // completes; then stops the runtime, abandoning tasks still running, and
  // joins the workers. An exception thrown by `main` is rethrown here.
  void block_on(boost::asio::awaitable<void> main);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

// Hands out executors for new connections. Inside a Runtime's workers it
// goes round the workers, each a single thread, so a connection is served
// without hopping threads; elsewhere it always gives `fallback`.
class WorkerExecutors {
 public:
  // Captures the Runtime that runs the calling thread, if any.
  explicit WorkerExecutors(Executor fallback);
  Executor next();
  // True when every executor handed out runs on one thread.
  bool single_threaded() const noexcept { return workers_ != nullptr; }

  struct Workers;

 private:
  Executor fallback_;
  std::shared_ptr<Workers> workers_;
};

// True on a Runtime's worker thread, whose executor runs on that one thread
// and lives as long as the Runtime.
bool on_runtime_worker() noexcept;

// Starts a task that nobody awaits; an exception it throws is logged.
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task);

// Suspends the calling task for the given time.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // waits for running work
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the caller on its own executor
  // with the result (an exception is rethrown in the caller).
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await run_erased([&fn] { fn(); });
    } else {
      std::optional<R> out;
      co_await run_erased([&fn, &out] { out.emplace(fn()); });
      co_return std::move(*out);
    }
  }

  boost::asio::awaitable<void> run_erased(std::function<void()> fn);

  // Runs `fn` on a pool thread with nobody waiting; an exception it throws
  // is logged.
  void post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Completes on the first SIGINT (Ctrl+C) or SIGTERM with the signal number.
// When a handler cannot be installed the error is "failed to install Ctrl+C
// handler" or "failed to install signal handler"; the caller then stops as
// after a signal. Logging the signal is the caller's.
boost::asio::awaitable<util::Result<int, std::string>> shutdown_signal();

}  // namespace zentu::http
