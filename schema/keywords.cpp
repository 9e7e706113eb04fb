/*
 * Answers whether a schema key or format name belongs to one of three fixed tables. Each lookup is
 * a linear scan for an equal string, and the admitted check also lets through keys with the
 * extension prefix. No key stands in both the admitted and the quarantine table, so those two
 * checks never both say yes.
 */
#include "schema/keywords.hpp"

#include <algorithm>

namespace zentu_schema::keywords {

// The size must match the entries: surplus entries do not compile, but with one too few the last
// slot would be an empty string and the empty key would count as admitted.
const std::array<std::string_view, 53> kAdmitted = {
    "$schema",
    "$id",
    "$anchor",
    "$ref",
    "$defs",
    "$comment",
    "title",
    "description",
    "default",
    "examples",
    "deprecated",
    "readOnly",
    "writeOnly",
    "type",
    "enum",
    "const",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "dependentRequired",
    "dependentSchemas",
    "properties",
    "patternProperties",
    "propertyNames",
    "additionalProperties",
    "unevaluatedProperties",
    "required",
    "minProperties",
    "maxProperties",
    "prefixItems",
    "items",
    "contains",
    "minContains",
    "maxContains",
    "unevaluatedItems",
    "minItems",
    "maxItems",
    "uniqueItems",
    "minLength",
    "maxLength",
    "pattern",
    "format",
    "minimum",
    "maximum",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "multipleOf",
    "contentEncoding",
    "contentMediaType",
};

const std::array<std::string_view, 6> kQuarantine = {
    "$dynamicRef", "$dynamicAnchor", "$recursiveRef", "$recursiveAnchor", "$vocabulary", "contentSchema",
};

const std::array<std::string_view, 11> kAssertedFormats = {
    "date", "time", "date-time", "duration", "email", "hostname", "ipv4", "ipv6", "uri", "uri-reference", "uuid",
};

namespace {
template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}
}  // namespace

// The prefix alone is enough: "x-" passes, "X-note" does not.
bool is_admitted_keyword(std::string_view key) { return key.starts_with("x-") || in(kAdmitted, key); }
bool is_quarantine_keyword(std::string_view key) { return in(kQuarantine, key); }
bool is_asserted_format(std::string_view name) { return in(kAssertedFormats, name); }

}  // namespace zentu_schema::keywords
