#pragma once
// Digests, keyed digests, secure random bytes and the text codecs that go
// with them. One place, so every module hashes and encodes the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::util::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// Lowercase hex of the SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256, for digests over several pieces without joining them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Incremental SHA-1, only for content addresses that other tools define with
// it (such as the object ids of a git repository); never for anything that
// must resist a forger.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view data);
  std::array<std::uint8_t, 20> finish();

 private:
  void* ctx_;
};

// HMAC-SHA-256 under one key, set up once: each mac() copies the keyed
// state instead of fetching the algorithms and keying again. Thread-safe.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  Sha256Digest mac(std::string_view data) const;

 private:
  void* proto_;
};

// Cryptographically secure random bytes; throws std::runtime_error when the
// system source fails (there is no safe fallback).
std::vector<std::uint8_t> random_bytes(std::size_t n);

std::string hex_lower(const std::uint8_t* data, std::size_t n);
inline std::string hex_lower(const Sha256Digest& d) { return hex_lower(d.data(), d.size()); }
inline std::string hex_lower(std::string_view s) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// Standard alphabet with padding.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

// Equality whose time does not depend on where the texts differ (only on
// their lengths).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zentu::util::crypto
