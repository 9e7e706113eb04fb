#pragma once
// The worker pool that builds validators and validates arguments, so that
// neither ever runs on a caller's thread: four named threads behind a
// bounded queue of 16 jobs. Every job carries its own deadline and reply
// channel; callers wait no longer than the deadline and submission never
// blocks. Reached only through validate::compile and
// AdmittedSchema::validate_value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zentu_schema::pool {

using Clock = std::chrono::steady_clock;

// A reply channel used once: one sender (the worker), one receiver (the
// submitting thread). A sender dropped without sending closes the channel;
// a reply sent after the receiver left is discarded.
template <typename T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { close(); }
    void send(T v) {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->value = std::move(v);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    // The reply, or nothing when the deadline passed or the channel closed
    // without one.
    std::optional<T> wait_until(Clock::time_point deadline) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_until(lock, deadline, [&] { return s_->closed; });
      return std::move(s_->value);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// One unit of work. `run` may throw; the worker then calls `fail`, which
// answers the job's caller with "failed unexpectedly".
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
  virtual void fail() noexcept = 0;
};

class SchemaPool {
 public:
  struct Options {
    unsigned workers = 4;
    std::size_t capacity = 16;
    std::string name_prefix = "zentu-schema-";
    // Bytes of stack per worker: deep but bounded schemas evaluate recursively.
    std::size_t stack_size = 32u << 20;
    // Asked before each worker is started; false makes that start fail (a
    // thread the system refuses to create behaves the same).
    std::function<bool(unsigned index)> may_start;
  };

  enum class Submit { Accepted, QueueFull, PoolInit };

  // Starts the workers one after another; when one cannot be started, the
  // ones already running are told to end and there is no pool.
  static std::unique_ptr<SchemaPool> create(Options options);
  static std::unique_ptr<SchemaPool> create() { return create(Options{}); }
  ~SchemaPool();
  SchemaPool(const SchemaPool&) = delete;
  SchemaPool& operator=(const SchemaPool&) = delete;

  // Hands the job over without waiting.
  Submit submit(std::unique_ptr<Job> job);

  struct Shared;

 private:
  explicit SchemaPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The process-wide pool, created on first use; null for the rest of the
// process when it could not be created.
SchemaPool* global();

}  // namespace zentu_schema::pool
