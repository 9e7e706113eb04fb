#include "types/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace zentu_types::ed25519 {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const {
    BN_CTX_end(c);
    BN_CTX_free(c);
  }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// d = -121665 / 121666 modulo p.
constexpr const char* kCurveD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

}  // namespace

bool is_valid_point(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return false;
  std::array<unsigned char, kPublicKeySize> le{};
  std::memcpy(le.data(), public_key.data(), le.size());
  const bool x_odd = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;

  BN_CTX* raw = BN_CTX_new();
  if (raw == nullptr) return false;
  BN_CTX_start(raw);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(raw);
  BIGNUM* p = BN_CTX_get(raw);
  BIGNUM* d = BN_CTX_get(raw);
  BIGNUM* y = BN_CTX_get(raw);
  BIGNUM* y2 = BN_CTX_get(raw);
  BIGNUM* u = BN_CTX_get(raw);
  BIGNUM* v = BN_CTX_get(raw);
  BIGNUM* x2 = BN_CTX_get(raw);
  BIGNUM* e = BN_CTX_get(raw);
  BIGNUM* r = BN_CTX_get(raw);
  if (r == nullptr) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p, 255) || !BN_sub_word(p, 19)) return false;
  if (BN_hex2bn(&d, kCurveD) == 0) return false;
  if (BN_lebin2bn(le.data(), static_cast<int>(le.size()), y) == nullptr) return false;
  if (BN_cmp(y, p) >= 0) return false;  // not the canonical encoding of y

  // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1 (v is never zero: -1/d is
  // not a square).
  if (!BN_mod_sqr(y2, y, p, raw)) return false;
  if (!BN_copy(u, y2) || !BN_sub_word(u, 1) || !BN_nnmod(u, u, p, raw)) return false;
  if (!BN_mod_mul(v, d, y2, p, raw) || !BN_add_word(v, 1) || !BN_nnmod(v, v, p, raw)) return false;
  if (BN_mod_inverse(v, v, p, raw) == nullptr) {
    ERR_clear_error();
    return false;
  }
  if (!BN_mod_mul(x2, u, v, p, raw)) return false;
  if (BN_is_zero(x2)) return !x_odd;  // x = 0 has no negative form

  // A non-zero x^2 has a root exactly when it is a quadratic residue:
  // x2^((p-1)/2) = 1 (Euler's criterion).
  if (!BN_copy(e, p) || !BN_sub_word(e, 1) || !BN_rshift1(e, e)) return false;
  if (!BN_mod_exp(r, x2, e, p, raw)) return false;
  return BN_is_one(r);
}

bool is_small_order(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return false;
  std::array<unsigned char, kPublicKeySize> y{};
  std::memcpy(y.data(), public_key.data(), y.size());
  y[31] &= 0x7f;  // the sign of x: both signs of these points are small too
  // A y of p or more (only p + 0 .. p + 18 fit in 255 bits) stands for y - p.
  const bool high =
      y[31] == 0x7f && std::all_of(y.begin() + 1, y.begin() + 31, [](unsigned char b) { return b == 0xff; });
  if (high && y[0] >= 0xed) {
    const unsigned reduced = y[0] - 0xedu;
    return reduced <= 1;  // y = 0 (order 4) or y = 1 (the identity)
  }
  // The five y coordinates of the eight small-order points, little-endian:
  // 0 (order 4), 1 (identity), p - 1 (order 2) and the two of order 8.
  static constexpr std::array<std::array<unsigned char, kPublicKeySize>, 5> kSmall = {{
      {},
      {0x01},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
  }};
  return std::find(kSmall.begin(), kSmall.end(), y) != kSmall.end();
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace zentu_types::ed25519
