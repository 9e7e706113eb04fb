#pragma once
// The error vocabulary of the schema library: SchemaError (admission and the
// library's other operations), SanitizedError (why an argument was refused,
// never quoting the argument) and the verdicts shared with the MCP wrapper.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentu_schema::error {

class SchemaError {
 public:
  // In display order of the error table; the numbers are stable.
  enum class Kind : std::uint8_t {
    SchemaNotObject = 0,
    SchemaRootNotObject = 1,
    UnsupportedDialect = 2,
    UnsupportedKeyword = 3,
    UnsupportedFormat = 4,
    ExternalRef = 5,
    LimitExceeded = 6,
    InvalidRegex = 7,
    CompileFailed = 8,
    CompileTimeout = 9,
    ValidationUnavailable = 10,
    ArgumentsOversized = 11,
    DuplicateObjectKey = 12,
    MalformedJson = 13,
  };

  SchemaError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The carried text (the key, the format, the limit text, the message...);
  // empty for the variants that carry nothing.
  const std::string& detail() const { return detail_; }
  // The fixed text, then the carried text with no space between:
  // "unsupported_keyword:$dynamicRef", "compile_timeout".
  std::string display() const;

  // "NAME ACTUAL > LIMIT", e.g. limit_exceeded:schema_nodes 5000 > 4096.
  static SchemaError limit(std::string_view name, std::uint64_t actual, std::uint64_t limit);

  bool operator==(const SchemaError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The fixed text of a variant: "schema_not_object", "compile_failed:", ...
std::string_view fixed_text(SchemaError::Kind kind);

// The text of one limit failure: "array_elements 10001 > 10000".
std::string limit_text(std::string_view name, std::uint64_t actual, std::uint64_t limit);

// One reason why a call's arguments were refused.
struct SanitizedError {
  std::string path;     // "$" or "$" + the JSON Pointer of the failing value
  std::string keyword;  // "limit", or the failing schema keyword ("type", "required", ...)
  std::string message;  // "constraint failed", or the display of a limit failure

  // "$/a: constraint failed (type)"
  std::string display() const;
  bool operator==(const SanitizedError&) const = default;
};

inline constexpr std::string_view kConstraintFailed = "constraint failed";

// The longest `path` of a SanitizedError, in bytes, before the "…" that
// marks a cut one: with at most 32 errors a call's error text stays near 8 KiB
// however long the keys it holds.
inline constexpr std::size_t kMaxErrorPathBytes = 200;

}  // namespace zentu_schema::error
