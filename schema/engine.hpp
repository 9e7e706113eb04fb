#pragma once
// The JSON Schema validator of the library, for draft 2020-12 and the
// keywords the admission profile lets through: `$ref` within the current
// resource (`$id`, `$anchor`, JSON Pointers), the applicators with their
// annotations for `unevaluatedProperties` and `unevaluatedItems`, the
// validation keywords with numbers compared as values (1 equals 1.0), the
// eleven asserted formats and `pattern` on RE2.
//
// Building checks the schema against the draft's meta-schema first, then
// compiles it into a graph of nodes; a `$ref` cycle that would evaluate the
// same value again forever is refused. Evaluation checks its deadline at
// every subschema, so a hostile schema costs at most its deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu_schema::engine {

using Clock = std::chrono::steady_clock;

// When a walk must stop: never, at an instant of the monotonic clock, or
// once the calling thread has used a budget of CPU time. The CPU form
// charges a build only for the work it does, not for the time it waited for
// a core on a busy machine; it must be created and checked on one thread.
class Deadline {
 public:
  // An instant of the monotonic clock; its largest value is never.
  Deadline(Clock::time_point when)  // NOLINT(google-explicit-constructor): an instant reads as a deadline
      : kind_(when == Clock::time_point::max() ? Kind::Never : Kind::Wall), wall_(when), cpu_{} {}
  static Deadline never() { return Deadline(Kind::Never, {}, {}); }
  static Deadline at(Clock::time_point when) { return Deadline(when); }
  // From now, on the calling thread's CPU clock.
  static Deadline thread_cpu(std::chrono::nanoseconds budget);
  // The calling thread's CPU time since the process started it.
  static std::chrono::nanoseconds thread_cpu_now();

  // Reads its clock at most every few calls (the CPU clock is a system
  // call), so a walk may run a little past it.
  bool passed();

 private:
  enum class Kind : std::uint8_t { Never, Wall, ThreadCpu };
  Deadline(Kind kind, Clock::time_point wall, std::chrono::nanoseconds cpu) : kind_(kind), wall_(wall), cpu_(cpu) {}
  Kind kind_;
  Clock::time_point wall_;
  std::chrono::nanoseconds cpu_;
  unsigned countdown_ = 0;
  bool passed_ = false;
};

struct Failure {
  std::string instance_path;  // JSON Pointer of the failing value ("" for the whole value)
  std::string keyword;        // the failing keyword: "type", "required", "false schema", ...
  std::string schema_path;    // where the keyword sits: "#/properties/a/type"

  // The validator's own message: the value's place, the keyword and its place.
  std::string message() const;
};

// What a failure callback wants next.
enum class Next { Continue, Stop };

enum class Outcome {
  Completed,  // every failure reported, or the callback stopped the walk
  Expired,    // the deadline passed during the walk
  TooDeep,    // evaluation nested deeper than the validator allows
};

struct Options {
  bool assert_formats = true;     // the eleven formats are assertions
  bool check_meta_schema = true;  // refuse a schema the meta-schema refuses
};

class Validator {
 public:
  struct Impl;
  explicit Validator(std::unique_ptr<Impl> impl);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Reports each failure in evaluation order until the callback says Stop.
  // Safe from any number of threads at once.
  Outcome validate(const zentu::json::Value& instance, Clock::time_point deadline,
                   const std::function<Next(const Failure&)>& on_failure) const;
  Outcome validate(const zentu::json::Value& instance, Deadline deadline,
                   const std::function<Next(const Failure&)>& on_failure) const;
  // True when the instance passes (no deadline).
  bool is_valid(const zentu::json::Value& instance) const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct BuildError {
  std::string message;
  bool expired = false;  // the deadline passed while building
};

// Builds the validator of `schema` (copied in).
zentu::util::Result<std::shared_ptr<const Validator>, BuildError> build(const zentu::json::Value& schema,
                                                                        const Options& options, Deadline deadline);

// The meta-schema check alone: nothing, or the first failure's message
// ("/minLength: minimum failed at ...#/$defs/nonNegativeInteger/minimum").
// `format` is an annotation here, so an invalid `pattern` passes.
zentu::util::Result<void, BuildError> check_meta_schema(const zentu::json::Value& schema, Deadline deadline);

// The places the local references of one schema lead to, found as the
// validator finds them (`$id` bases, `$anchor`s, JSON Pointers), so that
// admission can judge every subschema the validator will compile. Keeps a
// reference to `root`, which must outlive it.
class References {
 public:
  struct Index;
  struct Target {
    const zentu::json::Value* schema;
    std::string base;  // the base URI the validator gives the target
  };

  explicit References(const zentu::json::Value& root);
  ~References();
  References(const References&) = delete;
  References& operator=(const References&) = delete;

  // The base URI of the root.
  const std::string& root_base() const { return root_base_; }
  // The base the validator gives `schema` reached from a parent whose base
  // is `inherited`.
  const std::string& base_for(const zentu::json::Value* schema, const std::string& inherited) const;
  // Where `ref`, written in a schema whose base is `base`, leads; nothing
  // when it names nothing (the validator then fails to build).
  std::optional<Target> resolve(std::string_view ref, const std::string& base) const;

 private:
  std::unique_ptr<Index> index_;
  std::string root_base_;
};

// Builds the meta-schema validator the first time it is asked for. A caller
// that times a check asks first, so the one-time build is never charged to
// the first schema's budget. False when it could not be loaded.
bool load_meta_schema();

}  // namespace zentu_schema::engine
