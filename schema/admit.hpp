#pragma once
// Admission of a tool's input schema under the draft 2020-12 security
// profile: size and shape limits, a closed keyword vocabulary, a short list
// of asserted formats, local references only, and the draft's meta-schema.

#include <optional>
#include <string>

#include "json/json.hpp"
#include "schema/error.hpp"
#include "schema/limits.hpp"

namespace zentu_schema::admit {

using validate::SchemaLimits;
using validate::SchemaVerdict;

inline constexpr std::string_view kAdmittedMessage = "schema admitted under draft 2020-12 security profile";

struct AdmissionReport {
  std::string message;                // kAdmittedMessage, or the refusal's display text
  std::optional<std::string> digest;  // "sha256:" + 64 hex digits, when admitted
  bool admitted = false;
  SchemaVerdict verdict = SchemaVerdict::WouldQuarantine;
};

// Admits or refuses; never fails otherwise. `limits` are used as given
// (validate::compile clamps them first).
AdmissionReport admit_schema(const zentu::json::Value& schema, const SchemaLimits& limits);

// Does the root describe an object? "type" decides when present ("object"
// or ["object"]); otherwise any object keyword does; otherwise the first
// allOf/anyOf/oneOf array, when every branch describes an object.
bool describes_object(const zentu::json::Value& schema);

// The keyword walk and the counter limits of admission, alone: the first
// refusal, or nothing.
std::optional<error::SchemaError> walk(const zentu::json::Value& schema, const SchemaLimits& limits);

// The compact serialisation that the schema digest and the size limits are
// measured on: members in byte order of their keys, integers as read, other
// numbers in the shortest round-trip form with a fraction in plain notation
// (100.0, 0.00001) and an explicitly signed exponent beyond (1e+16, 1.5e-7).
void write_compact(const zentu::json::Value& value, std::string& out);

}  // namespace zentu_schema::admit
