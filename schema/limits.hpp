#pragma once
// The limits of admission and validation, and the verdict byte shared with
// the MCP wrapper.

#include <cstdint>
#include <string_view>

namespace zentu_schema::validate {

// Every field has a ceiling; `clamped` lowers each field to it, so a caller
// can tighten a limit but never loosen one.
struct SchemaLimits {
  std::uint64_t encoded_schema_size = 262144;
  std::uint64_t regex_length = 1024;
  std::uint64_t enum_serialized_bytes = 262144;
  std::uint64_t compile_budget_ms = 50;
  std::uint64_t max_argument_bytes = 1048576;
  std::uint64_t individual_string = 262144;
  std::uint64_t validation_deadline_ms = 100;
  std::uint32_t schema_nesting_depth = 32;
  std::uint32_t schema_nodes = 4096;
  std::uint32_t local_references = 512;
  std::uint32_t reserved_limit = 64;
  std::uint32_t combinator_branches = 256;
  std::uint32_t regex_count = 256;
  std::uint32_t enum_entries = 1024;
  std::uint32_t argument_nesting_depth = 64;
  std::uint32_t argument_nodes = 100000;
  std::uint32_t array_elements = 10000;
  std::uint32_t object_properties = 10000;
  std::uint32_t max_errors = 32;

  // The ceilings (also the defaults).
  static constexpr SchemaLimits ceilings() { return SchemaLimits{}; }
  // The limits the MCP wrapper passes: the ceilings with a 25 ms validation
  // deadline.
  static constexpr SchemaLimits wrapper() {
    SchemaLimits l;
    l.validation_deadline_ms = 25;
    return l;
  }
  // Each field the smaller of itself and its ceiling.
  SchemaLimits clamped() const;

  bool operator==(const SchemaLimits&) const = default;
};

enum class SchemaVerdict : std::uint8_t {
  WouldQuarantine = 0,
  Quarantined = 1,
  WouldDeny = 2,
  Denied = 3,
  ValidationUnavailable = 4,
  InvalidParameters = 5,
  Admitted = 6,
  Valid = 7,
};

// "WouldQuarantine", "Quarantined", ... "Valid".
std::string_view debug_name(SchemaVerdict v);

}  // namespace zentu_schema::validate
