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
#include <string>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu_schema::engine {

using Clock = std::chrono::steady_clock;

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
                                                                        const Options& options,
                                                                        Clock::time_point deadline);

// The meta-schema check alone: nothing, or the first failure's message
// ("/minLength: minimum failed at ...#/$defs/nonNegativeInteger/minimum").
// `format` is an annotation here, so an invalid `pattern` passes.
zentu::util::Result<void, BuildError> check_meta_schema(const zentu::json::Value& schema, Clock::time_point deadline);

// Builds the meta-schema validator the first time it is asked for. A caller
// that times a check asks first, so the one-time build is never charged to
// the first schema's budget. False when it could not be loaded.
bool load_meta_schema();

}  // namespace zentu_schema::engine
