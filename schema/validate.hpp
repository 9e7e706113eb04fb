#pragma once
// The library's entry for its callers: `compile` admits a tool's input
// schema and has its validator built on the worker pool within the compile
// budget; `AdmittedSchema::validate_value` checks one call's arguments (size,
// shape, then the schema on the pool within the validation deadline) and
// gives a valid call its argument digests; `parse_json_rejecting_duplicates`
// is the strict reader of incoming MCP text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "schema/error.hpp"
#include "schema/limits.hpp"
#include "util/result.hpp"

namespace zentu_schema::engine {
class Validator;
}
namespace zentu_schema::pool {
class SchemaPool;
}

namespace zentu_schema::validate {

using error::SanitizedError;
using error::SchemaError;

struct ArgumentValidation {
  std::vector<SanitizedError> errors;
  // "valid", "invalid_parameters", "arguments_oversized", a limit failure's
  // display, "validation_unavailable:" + cause, or "jcs_failed:" + error.
  std::string reason;
  std::optional<std::string> args_hash;        // when valid
  std::optional<std::string> args_hash_short;  // when valid
  bool valid = false;
  SchemaVerdict verdict = SchemaVerdict::ValidationUnavailable;
};

class AdmittedSchema;

zentu::util::Result<AdmittedSchema, SchemaError> compile(const zentu::json::Value& schema, SchemaLimits limits);

// A schema that passed admission and whose validator was built; immutable,
// shared read-only between threads.
class AdmittedSchema {
 public:
  // "sha256:" + 64 hex digits of the schema's admission serialisation.
  const std::string& digest() const { return digest_; }
  const zentu::json::Value& schema() const { return schema_; }
  const SchemaLimits& limits() const { return limits_; }

  // Never fails: a check that could not run is the ValidationUnavailable
  // verdict. Blocks for at most about the validation deadline.
  ArgumentValidation validate_value(const zentu::json::Value& arguments) const;

 private:
  friend zentu::util::Result<AdmittedSchema, SchemaError> compile_on(pool::SchemaPool*, const zentu::json::Value&,
                                                                     SchemaLimits);
  friend ArgumentValidation validate_on(pool::SchemaPool*, const AdmittedSchema&, const zentu::json::Value&);
  AdmittedSchema() = default;

  std::string digest_;
  zentu::json::Value schema_;
  std::shared_ptr<const engine::Validator> validator_;
  SchemaLimits limits_;
};

// `compile` and `validate_value` on a given pool (null: no pool).
zentu::util::Result<AdmittedSchema, SchemaError> compile_on(pool::SchemaPool* pool, const zentu::json::Value& schema,
                                                            SchemaLimits limits);
ArgumentValidation validate_on(pool::SchemaPool* pool, const AdmittedSchema& schema,
                               const zentu::json::Value& arguments);

// One JSON value with repeated keys refused: duplicate_object_key:redacted
// (the key is never shown) or malformed_json with the reader's message.
zentu::util::Result<zentu::json::Value, SchemaError> parse_json_rejecting_duplicates(std::string_view text);

// The text cut to at most `max` bytes, ending on a character boundary.
std::string cut_at_char_boundary(std::string text, std::size_t max);

}  // namespace zentu_schema::validate
