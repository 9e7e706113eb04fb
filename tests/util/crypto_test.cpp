/*
 * Checks hashing, text encodings, comparison and random bytes, against published digests where
 * they exist and by round trips or refused input elsewhere.
 */
#include <gtest/gtest.h>

#include "util/crypto.hpp"

namespace c = zentu::util::crypto;

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(c::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(c::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(c::hex_lower(c::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Feeding "a" then "bc" must give the digest of "abc": how the input is split has no effect.
  c::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(c::hex_lower(h.finish()), c::sha256_hex("abc"));
}

TEST(Crypto, Base64RoundTripsAndRefusesJunk) {
  struct Case {
    const char* plain;
    const char* b64;
    const char* b64url;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& k : cases) {
    EXPECT_EQ(c::base64_encode(k.plain), k.b64);
    EXPECT_EQ(c::base64_decode(k.b64), k.plain);
    EXPECT_EQ(c::base64url_encode(k.plain), k.b64url);
    EXPECT_EQ(c::base64url_decode(k.b64url), k.plain);
  }
  // The padded decoder insists on full padding, though base64url_decode takes "Zg". "Zh==" is
  // refused because h is 33 (100001) and its low four bits, which no output byte holds, are not
  // zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh=="}) EXPECT_FALSE(c::base64_decode(bad)) << bad;
}

TEST(Crypto, HexAndEquality) {
  auto d = c::hex_decode("00ffA1");
  ASSERT_TRUE(d);
  // Upper-case digits are read, but output is always lower case.
  EXPECT_EQ(c::hex_lower(d->data(), d->size()), "00ffa1");
  EXPECT_FALSE(c::hex_decode("0"));
  EXPECT_FALSE(c::hex_decode("zz"));
  EXPECT_TRUE(c::constant_time_equal("token", "token"));
  EXPECT_FALSE(c::constant_time_equal("token", "tokeN"));
  EXPECT_FALSE(c::constant_time_equal("token", "token2"));
  EXPECT_EQ(c::random_bytes(32).size(), 32u);
  // Two 16-byte draws match by chance once in 2^128.
  EXPECT_NE(c::random_bytes(16), c::random_bytes(16));
}
