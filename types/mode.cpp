/*
 * Turns mode text into an enforcement mode and back; several spellings share one mode, so "warn"
 * parses to Audit and prints as "audit".
 */
#include "types/mode.hpp"

#include "util/unicode.hpp"

namespace zentu_types::mode {

EnforcementMode EnforcementMode::parse(std::string_view text) {
  std::string_view t = zentu::util::unicode::trim(text);
  if (t.empty()) return Enforce;
  std::string l = zentu::util::unicode::ascii_lower(t);
  if (l == "off" || l == "none" || l == "disabled") return Disabled;
  if (l == "log" || l == "warn" || l == "audit" || l == "observe") return Audit;
  return Enforce;
}

std::string_view EnforcementMode::name() const {
  switch (v_) {
    case Disabled: return "disabled";
    case Audit: return "audit";
    case Enforce: return "enforce";
  }
  // Reached only when `v_` holds a number with no enumerator, such as 2.
  return "enforce";
}

}  // namespace zentu_types::mode
