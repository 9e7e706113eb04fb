#pragma once
// The protection mode: whether refusals are enforced, only reported, or off.

#include <cstdint>
#include <string_view>

namespace zentu_types::mode {

class EnforcementMode {
 public:
  enum Value : std::uint8_t {
    Disabled = 0,
    Audit = 1,
    Enforce = 3,
  };

  constexpr EnforcementMode(Value v = Enforce) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Never fails: blank or unknown text selects the strictest mode.
  static EnforcementMode parse(std::string_view text);

  // "disabled", "audit" or "enforce".
  std::string_view name() const;

 private:
  Value v_;
};

}  // namespace zentu_types::mode
