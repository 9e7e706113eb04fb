#pragma once
// The WebAssembly engine behind the request plugins: one module instance on
// the wabt interpreter. This header shows no engine types, so it compiles in
// both the C++17 engine target and the C++20 code that uses it.
//
// Bounds: a module whose memory has no maximum, or a maximum above 64 MiB, is
// refused at load, and so is one whose table has no maximum or one above
// 2^20 elements. Imports other than the WASI subset are refused too. Time is bounded by rewriting the module before it
// is instantiated: a fuel counter is decremented at every function entry and loop head, and when it runs out the host
// checks the wall clock and either refills it or interrupts the call at its deadline.
//
// Byte interface: the module exports `memory`, `alloc(len: i32) -> i32` and
// `on_request(ptr: i32, len: i32) -> i64`, which returns
// `(out_ptr << 32) | out_len` of its output in its own memory.
//
// An Instance is not thread-safe: its owner serialises calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::plugins::host {

using Clock = std::chrono::steady_clock;

// The largest linear memory a plugin may declare.
inline constexpr std::uint64_t kMaxMemoryBytes = 64ull * 1024 * 1024;

enum class CallStatus {
  Ok,        // `output` holds the module's output bytes
  NoExport,  // the module exports no function "on_request"
  Error,     // `error` says what failed (trap, bad export, bad pointers)
  TimedOut,  // interrupted at the deadline
};

struct CallResult {
  CallStatus status = CallStatus::Error;
  std::string output;
  std::string error;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Reads the module file, checks its imports and memory limits, adds the
  // fuel counter and instantiates it; a start function runs under
  // `deadline`. Returns null with `*error` set on failure.
  static std::unique_ptr<Instance> load_file(const std::string& path, Clock::time_point deadline, std::string* error);
  static std::unique_ptr<Instance> load_bytes(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline,
                                              std::string* error);

  // Whether the instance exports a function of this name.
  bool exports_function(std::string_view name) const;

  // Copies `input` into the module through `alloc`, calls `on_request` and
  // copies its output out. Interrupted at `deadline`.
  CallResult call_on_request(std::string_view input, Clock::time_point deadline);

 private:
  struct Impl;
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentu::plugins::host
