/*
 * Builds the texts by which errors and verdicts are known, and lowers a set of limits to its
 * ceilings. A SchemaError's text is the fixed text of its kind followed by the carried detail; for
 * a limit failure that detail comes from limit_text, so its wording has one source. The functions
 * keep no state between calls, and the string views they return point at literals, so callers may
 * hold them for as long as they like.
 */
#include "schema/error.hpp"

#include <algorithm>

#include "schema/limits.hpp"

namespace zentu_schema::error {

// Texts that end in a colon expect a detail, since display() appends it with no separator of its
// own. The switch has no default, which lets a compiler that warns about unhandled enumerators
// point at a newly added kind.
std::string_view fixed_text(SchemaError::Kind kind) {
  switch (kind) {
    case SchemaError::Kind::SchemaNotObject: return "schema_not_object";
    case SchemaError::Kind::SchemaRootNotObject: return "schema_root_not_object";
    case SchemaError::Kind::UnsupportedDialect: return "unsupported_dialect:";
    case SchemaError::Kind::UnsupportedKeyword: return "unsupported_keyword:";
    case SchemaError::Kind::UnsupportedFormat: return "unsupported_format:";
    case SchemaError::Kind::ExternalRef: return "external_ref:";
    case SchemaError::Kind::LimitExceeded: return "limit_exceeded:";
    case SchemaError::Kind::InvalidRegex: return "invalid_regex";
    case SchemaError::Kind::CompileFailed: return "compile_failed:";
    case SchemaError::Kind::CompileTimeout: return "compile_timeout";
    case SchemaError::Kind::ValidationUnavailable: return "validation_unavailable";
    case SchemaError::Kind::ArgumentsOversized: return "arguments_oversized";
    case SchemaError::Kind::DuplicateObjectKey: return "duplicate_object_key:";
    case SchemaError::Kind::MalformedJson: return "malformed_json:";
  }
  return "";
}

std::string SchemaError::display() const {
  std::string out(fixed_text(kind_));
  out += detail_;
  return out;
}

std::string limit_text(std::string_view name, std::uint64_t actual, std::uint64_t limit) {
  std::string out(name);
  out += ' ';
  out += std::to_string(actual);
  out += " > ";
  out += std::to_string(limit);
  return out;
}

SchemaError SchemaError::limit(std::string_view name, std::uint64_t actual, std::uint64_t limit) {
  return SchemaError(Kind::LimitExceeded, limit_text(name, actual, limit));
}

std::string SanitizedError::display() const {
  std::string out;
  // The 5 counts the fixed characters: ": ", " (" and ")".
  out.reserve(path.size() + message.size() + keyword.size() + 5);
  out += path;
  out += ": ";
  out += message;
  out += " (";
  out += keyword;
  out += ')';
  return out;
}

}  // namespace zentu_schema::error

namespace zentu_schema::validate {

// Works on a copy and can lower a value but not raise it: under a ceiling of 4096, 5000 becomes
// 4096 and 100 stays 100. Fields are listed by hand, so a new one passes through unclamped until
// it gets a line here.
SchemaLimits SchemaLimits::clamped() const {
  constexpr SchemaLimits c = ceilings();
  SchemaLimits l = *this;
  // std::min needs both arguments to have one type, so the lambda is generic and serves fields of
  // different widths.
  auto clamp = [](auto& v, auto ceiling) { v = std::min(v, ceiling); };
  clamp(l.encoded_schema_size, c.encoded_schema_size);
  clamp(l.regex_length, c.regex_length);
  clamp(l.enum_serialized_bytes, c.enum_serialized_bytes);
  clamp(l.compile_budget_ms, c.compile_budget_ms);
  clamp(l.max_argument_bytes, c.max_argument_bytes);
  clamp(l.individual_string, c.individual_string);
  clamp(l.validation_deadline_ms, c.validation_deadline_ms);
  clamp(l.schema_nesting_depth, c.schema_nesting_depth);
  clamp(l.schema_nodes, c.schema_nodes);
  clamp(l.local_references, c.local_references);
  clamp(l.reserved_limit, c.reserved_limit);
  clamp(l.combinator_branches, c.combinator_branches);
  clamp(l.regex_count, c.regex_count);
  clamp(l.enum_entries, c.enum_entries);
  clamp(l.argument_nesting_depth, c.argument_nesting_depth);
  clamp(l.argument_nodes, c.argument_nodes);
  clamp(l.array_elements, c.array_elements);
  clamp(l.object_properties, c.object_properties);
  clamp(l.max_errors, c.max_errors);
  return l;
}

std::string_view debug_name(SchemaVerdict v) {
  switch (v) {
    case SchemaVerdict::WouldQuarantine: return "WouldQuarantine";
    case SchemaVerdict::Quarantined: return "Quarantined";
    case SchemaVerdict::WouldDeny: return "WouldDeny";
    case SchemaVerdict::Denied: return "Denied";
    case SchemaVerdict::ValidationUnavailable: return "ValidationUnavailable";
    case SchemaVerdict::InvalidParameters: return "InvalidParameters";
    case SchemaVerdict::Admitted: return "Admitted";
    case SchemaVerdict::Valid: return "Valid";
  }
  return "";
}

}  // namespace zentu_schema::validate
