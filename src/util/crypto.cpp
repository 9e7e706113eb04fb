/*
 * Wraps OpenSSL for digests, HMAC and random bytes, and implements the hex and base64 codecs by
 * hand. SHA-256 uses the library's low-level context directly, while SHA-1 and HMAC go through
 * algorithm objects fetched once and shared by the whole process. The incremental classes take any
 * number of update() calls and then one finish(); HmacSha256 instead keeps a keyed template that
 * it copies for each message. The codecs report malformed text with an empty optional, whereas
 * failed setup of the classes and a failed random source throw.
 */
#include "util/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace zentu::util::crypto {

namespace {

// Fetched once: naming the digest on every initialisation makes the library
// look it up again each time.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* sha1_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

// Runs the key setup on each call, which suits a key used once; for many messages under one key,
// HmacSha256 does that work only once.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// The plain digest goes straight to the library's SHA-256 code rather than
// through a fetched implementation: fetching starts the library's provider
// and configuration machinery, which costs a short-lived tool (the hook
// digests one event) more than everything else it does, and each digest an
// allocation and a look-up on the request road. The output is the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256::Sha256() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    delete static_cast<SHA256_CTX*>(ctx_);
    throw std::runtime_error("sha256: digest initialisation failed");
  }
}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::update(std::string_view data) { SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size()); }

// Ends the digest. There is no way to start over, so a new digest needs a new object.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), static_cast<SHA256_CTX*>(ctx_));
  return out;
}

Sha256Digest sha256(std::string_view data) {
  // The context lives on the stack, so a one-shot digest needs no heap allocation, unlike the
  // incremental class.
  SHA256_CTX ctx;
  Sha256Digest out{};
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}
#pragma GCC diagnostic pop

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha1_md(), nullptr) != 1)
    throw std::runtime_error("sha1: digest initialisation failed");
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }

// Closes the context: further update() calls would need a fresh initialisation, which this class
// does not offer.
std::array<std::uint8_t, 20> Sha1::finish() {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

HmacSha256::HmacSha256(std::string_view key) : proto_(EVP_MAC_CTX_new(hmac_mac())) {
  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it makes the library measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!proto_ || EVP_MAC_init(static_cast<EVP_MAC_CTX*>(proto_), reinterpret_cast<const unsigned char*>(key.data()),
                              key.size(), params) != 1) {
    // Freeing a null context is allowed, so this one path serves both a failed allocation and a
    // failed initialisation.
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(proto_));
    throw std::runtime_error("HMAC-SHA-256: initialisation failed");
  }
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(proto_)); }

Sha256Digest HmacSha256::mac(std::string_view data) const {
  Sha256Digest out{};
  std::size_t len = 0;
  // Works on a copy, so the keyed template never absorbs message data. That is why mac() can be
  // const, be called repeatedly and run on several threads at once.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(static_cast<const EVP_MAC_CTX*>(proto_));
  const bool ok = ctx && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Freed before the check, so the copy is released whether or not the call throws.
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HMAC-SHA-256 failed");
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives 'a' (10) and then 'f' (15).
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// Accepts both letter cases. An odd length or a character outside the hex digits refuses the whole
// text; an empty text gives an empty vector, not a refusal. "4f" becomes 4 * 16 + 15 = 79.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this can be slightly more than is used.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
  // neighbouring bits.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46, which
    // is "TWFu".
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // One left-over byte fills two characters, with the last four bits zero: "M" becomes "TQ==". Two
  // bytes fill three characters: "Ma" becomes "TWE=".
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strict inverse of encode(): one text per value. Line breaks, spaces and characters of the other
// alphabet are refused, and so is "TR==", because the unused low bits of 'R' (17) are not zero,
// although its first byte would match that of "TQ==".
std::optional<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two are stripped; a third '=' stays in the text and is refused by the table, which
    // has no entry for it.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single character beyond whole groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of `acc`, which is harmless: at most 12 of its low bits are still
    // in use.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero for the encoding to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

// Different lengths return early, so the length is not hidden; for equal lengths CRYPTO_memcmp
// goes through every byte instead of stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zentu::util::crypto
