#pragma once
// The keyword tables of the admission profile. Every comparison is exact and
// case-sensitive.

#include <array>
#include <string_view>

namespace zentu_schema::keywords {

// The 53 keywords an admitted schema may use (besides any key starting "x-").
extern const std::array<std::string_view, 53> kAdmitted;
// Keywords that send a schema to quarantine: dynamic scoping, vocabularies,
// embedded content schemas.
extern const std::array<std::string_view, 6> kQuarantine;
// The only `format` values a schema may use; all of them are asserted.
extern const std::array<std::string_view, 11> kAssertedFormats;

bool is_admitted_keyword(std::string_view key);  // the table, or "x-..."
bool is_quarantine_keyword(std::string_view key);
bool is_asserted_format(std::string_view name);

}  // namespace zentu_schema::keywords
