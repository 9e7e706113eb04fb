#pragma once
// Ed25519 signature checks (RFC 8032) over OpenSSL, and the decoding test of
// a public key that OpenSSL makes only inside a verification.

#include <cstddef>
#include <string_view>

namespace zentu_types::ed25519 {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// True when the 32 bytes encode a point of the curve: y below the field
// prime, x^2 = (y^2 - 1) / (d y^2 + 1) has a root, and the sign bit is not
// set on x = 0. Small-order points pass.
bool is_valid_point(std::string_view public_key);

// True when the 32 bytes name a point of small order (the identity or one of
// the seven other points whose order divides 8), in any encoding: either
// sign bit, and y given as is or plus the field prime. Against such a key
// the signature R = identity, S = 0 verifies for every message.
bool is_small_order(std::string_view public_key);

// The cofactorless check [S]B = R + [k]A of a 64-byte signature over
// `message`; S must be below the group order.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace zentu_types::ed25519
