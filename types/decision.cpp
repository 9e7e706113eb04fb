/*
 * Builds a DecisionId by wrapping the SHA-256 digest of the fingerprint bytes.
 */
#include "types/decision.hpp"

#include "util/crypto.hpp"

namespace zentu_types::decision {

DecisionId DecisionId::from_fingerprint(std::string_view fingerprint) {
  return DecisionId(zentu::util::crypto::sha256(fingerprint));
}

}  // namespace zentu_types::decision
