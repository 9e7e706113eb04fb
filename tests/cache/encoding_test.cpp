/*
 * Pins down the stored form of a cache value: an 8-byte expiry in nanoseconds followed by the
 * text, plain or as a zstd frame, or the bare JSON when there is no expiry. The encoder, the
 * decoder and `is_dead` are checked against the same `prefix` helper. The current time is an
 * argument throughout, so each boundary can be hit to the nanosecond.
 */
#include "cache/encoding.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <limits>
#include <string>

#include "store_fixture.hpp"

namespace zentu::cache::encoding {
namespace {

using test::prefix;
using namespace std::chrono;

const std::string kJson = R"({"Key":"k","RawSSE":"","Model":"m","CreatedAt":1})";

// The explicit cast is needed where the tick of system_clock is coarser than a nanosecond, since
// such a conversion is not implicit.
system_clock::time_point at_nanos(std::int64_t ns) {
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
}

TEST(ExpiresAtNano, AddsTtlToTheClock) {
  const auto now = at_nanos(1'700'000'000'123'456'789);
  // A zero TTL gives 0, the value that stands for no expiry.
  EXPECT_EQ(expires_at_nano(util::Duration{0, 0}, now), 0);
  EXPECT_EQ(expires_at_nano(util::Duration{2, 5}, now), 1'700'000'002'123'456'794);
  // Past the last representable instant: stored as if it had no TTL.
  EXPECT_EQ(expires_at_nano(util::Duration{std::numeric_limits<std::uint64_t>::max(), 0}, now), 0);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // One second more lands exactly on the largest i64 and is kept; one further nanosecond no longer
  // fits and gives 0.
  EXPECT_EQ(expires_at_nano(util::Duration{1, 0}, at_nanos(max - 1'000'000'000)), max);
  EXPECT_EQ(expires_at_nano(util::Duration{1, 1}, at_nanos(max - 1'000'000'000)), 0);
}

TEST(EncodeStoredValue, ZeroExpiryIsPlainJsonEvenWhenCompressing) {
  EXPECT_EQ(encode_stored_value(0, kJson, true), kJson);
  EXPECT_EQ(encode_stored_value(-3, kJson, true), kJson);
  // Text that starts with a brace is taken as unprefixed, so even the latest possible time does
  // not expire it.
  EXPECT_EQ(decode_stored_value(kJson, std::numeric_limits<std::int64_t>::max()), kJson);
}

TEST(EncodeStoredValue, UncompressedIsPrefixThenText) {
  // All eight bytes differ, so a wrong byte order in the prefix would show.
  const std::int64_t expiry = 0x0102030405060708;
  EXPECT_EQ(encode_stored_value(expiry, kJson, false), prefix(expiry) + kJson);
  EXPECT_EQ(decode_stored_value(prefix(expiry) + kJson, expiry), kJson);
}

TEST(EncodeStoredValue, CompressedIsOneZstdFrame) {
  // The long run of one letter compresses well, which the size check below relies on. The result
  // is no longer valid JSON, which shows that neither direction parses the text.
  const std::string big = kJson + std::string(4096, 'a');
  const std::string v = encode_stored_value(100, big, true);
  // Eight bytes of prefix and four of frame magic have to be there before substr looks at them.
  ASSERT_GT(v.size(), 12u);
  EXPECT_EQ(v.substr(0, 8), prefix(100));
  EXPECT_EQ(v.substr(8, 4), std::string("\x28\xb5\x2f\xfd", 4));
  EXPECT_LT(v.size(), big.size() / 4);
  EXPECT_EQ(decode_stored_value(v, 100), big);
  // An empty text is not compressed.
  EXPECT_EQ(encode_stored_value(100, "", true), prefix(100));
}

// A value is live while now is at most its expiry, and an expiry of zero or less never runs out.
// Fewer than eight bytes without a leading brace cannot hold a prefix and give nothing.
TEST(DecodeStoredValue, Cases) {
  const std::int64_t now = 1'000;
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"lone brace is unprefixed", "{", std::string("{")},
      {"short without brace", "abc", std::nullopt},
      {"seven bytes", std::string(7, '\x01'), std::nullopt},
      {"expiry equals now is live", prefix(now) + kJson, kJson},
      {"one nanosecond past", prefix(now - 1) + kJson, std::nullopt},
      {"zero prefix never expires", prefix(0) + kJson, kJson},
      {"negative prefix never expires", prefix(-1) + kJson, kJson},
      {"bare prefix gives empty payload", prefix(now), std::string()},
      {"bad frame kept as stored", prefix(now) + std::string("\x28\xb5\x2f\xfd garbage", 12),
       std::string("\x28\xb5\x2f\xfd garbage", 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_stored_value(c.value, now), c.expected) << c.name;
}

// Two frames in a row must decode to their joined texts; stopping after the first would return
// only half of the JSON.
TEST(DecodeStoredValue, ReadsEveryFrame) {
  std::string frames;
  for (const std::string& part : {std::string("{\"Key\":"), std::string("\"k\"}")}) {
    std::string f(ZSTD_compressBound(part.size()), '\0');
    // The buffer starts at the worst-case size and is then cut to the bytes ZSTD_compress wrote.
    f.resize(ZSTD_compress(f.data(), f.size(), part.data(), part.size(), 1));
    frames += f;
  }
  EXPECT_EQ(decode_stored_value(prefix(5) + frames, 5), "{\"Key\":\"k\"}");
}

TEST(DecodeStoredValue, ExpiredCompressedValueGivesNothing) {
  const std::string v = encode_stored_value(10, kJson, true);
  EXPECT_EQ(decode_stored_value(v, 10), kJson);
  EXPECT_EQ(decode_stored_value(v, 11), std::nullopt);
}

TEST(IsDead, MatchesDecode) {
  const std::string values[] = {"", "{", "ab", prefix(5), prefix(4) + "x", prefix(0) + "x", prefix(-9), "{not json"};
  // The times lie around the expiries 4 and 5: prefix(5) is dead only at 6, prefix(4) at 5 and 6.
  for (const auto& v : values)
    for (std::int64_t now : {0, 4, 5, 6}) EXPECT_EQ(is_dead(v, now), !decode_stored_value(v, now).has_value());
}

}  // namespace
}  // namespace zentu::cache::encoding
