#pragma once
// Helpers shared by the schema tests.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "json/json.hpp"
#include "schema/pool.hpp"
#include "schema/validate.hpp"

namespace zentu_schema::test {

inline zentu::json::Value parse(const std::string& text) {
  auto v = zentu::json::parse(text);
  EXPECT_TRUE(v) << text.substr(0, 200);
  return v ? *v : zentu::json::Value();
}

// A sanitizer build spends several times the CPU of an optimised one, and
// the product's compile budget and validation deadlines are sized for the
// latter: a test whose point is a heavy job inside them has nothing to show
// there once the job alone overruns them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// The compile budget is the compiling thread's CPU time, which a machine
// busy with other work (a parallel test run under the sanitizers) still
// stretches; tests that need a compiled schema try again on that outcome
// only.
inline validate::AdmittedSchema compiled(const std::string& schema, validate::SchemaLimits limits = {}) {
  auto s = validate::compile(parse(schema), limits);
  for (int attempt = 0; attempt < 20 && !s && s.error().kind() == validate::SchemaError::Kind::CompileTimeout;
       ++attempt)
    s = validate::compile(parse(schema), limits);
  if (!s) {
    ADD_FAILURE() << schema.substr(0, 200) << ": " << s.error().display();
    return *validate::compile(parse(R"({"type":"object"})"), limits);
  }
  return std::move(*s);
}

// The validation deadline is wall-clock time as well, and it runs from the
// hand-over to the pool: on a busy machine a job may wait past it before a
// worker takes it. Tests that look for another outcome try again on that one
// only.
inline validate::ArgumentValidation validated(const validate::AdmittedSchema& schema, const zentu::json::Value& value) {
  auto r = schema.validate_value(value);
  for (int attempt = 0; attempt < 20 && r.reason == "validation_unavailable:deadline"; ++attempt)
    r = schema.validate_value(value);
  return r;
}

// A latch the test opens; jobs that wait on it hold their worker.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts how many jobs have started.
class Started {
 public:
  void add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  // Waits (for as long as it takes) until `n` jobs have started.
  void wait_for(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What blocking jobs share with the test; the jobs keep it alive, since a
// worker may still be leaving `wait` when the test ends.
struct Blocker {
  Gate gate;
  Started started;
};

// Holds its worker until the gate opens.
class BlockingJob final : public pool::Job {
 public:
  explicit BlockingJob(std::shared_ptr<Blocker> b) : b_(std::move(b)) {}
  void run() override {
    b_->started.add();
    b_->gate.wait();
  }
  void fail() noexcept override {}

 private:
  std::shared_ptr<Blocker> b_;
};

}  // namespace zentu_schema::test
