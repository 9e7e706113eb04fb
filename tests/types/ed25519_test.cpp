/*
 * Checks Ed25519 signature verification and the decoding of public keys. Known signatures have to
 * verify and altered ones have to fail; further tests cover encodings at the edges, where
 * implementations tend to differ: a scalar at or above the group order, coordinates at or above
 * the field prime, and a key of small order. Keys, messages and signatures are written as hex and
 * turned into raw byte strings before each call, with a signature laid out as 32 bytes of R
 * followed by 32 bytes of S.
 */
#include <gtest/gtest.h>

#include <string>

#include "types/ed25519.hpp"
#include "util/crypto.hpp"

namespace zentu_types::ed25519 {
namespace {

// Uses expect because an assert can only return from a void function. Bad hex is recorded as a
// failure and the test goes on with an empty string.
std::string unhex(std::string_view h) {
  auto bytes = zentu::util::crypto::hex_decode(h);
  EXPECT_TRUE(bytes.has_value()) << h;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// All three fields are hex, and an empty message is valid.
struct Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and TEST SHA(abc).
const Vector kRfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a"
     "9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519, RfcVectorsVerifyAndAnyChangeFails) {
  for (const auto& v : kRfcVectors) {
    const std::string pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
    EXPECT_TRUE(is_valid_point(pk)) << v.public_key;
    EXPECT_TRUE(verify(pk, msg, sig)) << v.public_key;
    EXPECT_FALSE(verify(pk, msg + "x", sig)) << v.public_key;
    // The first and last byte of each half: 0 and 31 lie in R, 32 and 63 in S.
    for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      std::string bad = sig;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      EXPECT_FALSE(verify(pk, msg, bad)) << v.public_key << " byte " << i;
    }
    // Signature and key lengths are exact; one byte short is refused, not padded.
    EXPECT_FALSE(verify(pk, msg, sig.substr(0, 63)));
    EXPECT_FALSE(verify(pk.substr(0, 31), msg, sig));
  }
}

// S + L has the same value modulo the group order, so a check without the
// range test would accept it.
TEST(Ed25519, ScalarAtOrAboveTheGroupOrderIsRefused) {
  // This vector signs the empty message, hence the empty text passed below.
  const auto& v = kRfcVectors[0];
  const std::string pk = unhex(v.public_key), sig = unhex(v.signature);
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string bumped = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds L to S byte by byte from the low end. The first step is 0x5f + 0xed = 0x14c, which
    // stores 0x4c and carries 1. The casts to unsigned char keep bytes above 0x7f from turning
    // negative.
    unsigned s = static_cast<unsigned char>(bumped[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    bumped[32 + i] = static_cast<char>(s & 0xff);
    carry = s >> 8;
  }
  // S is below L, so the sum fits in 32 bytes; a carry here would mean the value had wrapped.
  ASSERT_EQ(carry, 0u);
  EXPECT_TRUE(verify(pk, "", sig));
  EXPECT_FALSE(verify(pk, "", bumped));
}

// An encoding is y in little-endian order with the sign of x in the top bit of the last byte. The
// last two rows differ in that bit alone: 0x1a becomes 0x9a, the same y with the other x.
TEST(Ed25519, PointDecodingTable) {
  struct Case {
    const char* hex;
    bool point;
    const char* why;
  };
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true, "y = 1: the neutral element"},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, "y = 3 has a root"},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, "y = 2 has no x"},
      {"0700000000000000000000000000000000000000000000000000000000000000", false, "y = 7 has no x"},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, "x = 0 with the sign bit"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = p - 1: x = 0"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p is not canonical"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 1 is not canonical"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = 2^255 - 1"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "a real public key"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true, "the same y, other x"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_point(unhex(c.hex)), c.point) << c.why;
  // One byte too few or too many is refused whatever the content.
  EXPECT_FALSE(is_valid_point(std::string(31, '\x01')));
  EXPECT_FALSE(is_valid_point(std::string(33, '\x01')));
}

// The cofactorless equation holds for the neutral element as key and R with
// S = 0, whatever the message: small-order keys are not refused.
TEST(Ed25519, SmallOrderKeyIsAccepted) {
  const std::string identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // The neutral element serves as R here and as the key below. The zero bytes of S need an
  // explicit count because a literal would end at the first NUL.
  const std::string sig = identity + std::string(32, '\0');
  EXPECT_TRUE(verify(identity, "any message", sig));
  EXPECT_TRUE(verify(identity, "", sig));
}

}  // namespace
}  // namespace zentu_types::ed25519
