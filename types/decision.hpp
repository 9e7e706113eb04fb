#pragma once
// A fixed-size identifier of one decision: the SHA-256 digest of a
// fingerprint of the decision's inputs.

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

namespace zentu_types::decision {

class DecisionId {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  constexpr DecisionId() = default;
  explicit constexpr DecisionId(const Bytes& b) : bytes_(b) {}

  // SHA-256 of the given bytes (possibly none). Never fails.
  static DecisionId from_fingerprint(std::string_view fingerprint);

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const DecisionId&, const DecisionId&) = default;
  friend auto operator<=>(const DecisionId&, const DecisionId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace zentu_types::decision
