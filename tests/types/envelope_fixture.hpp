#pragma once
// An issuer for the envelope tests: Ed25519 keys from fixed seeds (OpenSSL),
// a valid root envelope to vary, signing by the envelope's signing input,
// and a trust store that lists the root key.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "types/envelope.hpp"
#include "types/trust.hpp"
#include "util/crypto.hpp"

namespace zentu_types::test {

using envelope::TaskEnvelope;

// The clock of the tests: inside every window the fixture writes.
inline constexpr std::string_view kNow = "2030-06-01T12:00:00Z";

inline std::string b64url(std::string_view raw) { return zentu::util::crypto::base64url_encode(raw); }

class Key {
 public:
  // Deterministic: the same seed byte gives the same key.
  explicit Key(std::uint8_t seed_byte) {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(seed_byte + i * 7);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    if (k == nullptr) throw std::runtime_error("ed25519 key");
    pkey_ = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey_.get(), pub, &len);
    raw_public_.assign(reinterpret_cast<const char*>(pub), len);
  }

  const std::string& raw_public() const { return raw_public_; }
  std::string public_text() const { return b64url(raw_public_); }
  std::string key_id() const { return envelope::key_id_for_public_key(raw_public_); }
  envelope::DelegationSigner signer() const { return {key_id(), public_text()}; }

  // The raw 64-byte signature.
  std::string sign_raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1)
      throw std::runtime_error("ed25519 sign");
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  // Sets the envelope's signature: this key's id and its signature over the
  // signing input.
  void sign(TaskEnvelope& env) const {
    env.signature.algorithm = "Ed25519";
    env.signature.key_id = key_id();
    auto input = envelope::signing_input(env);
    if (!input) throw std::runtime_error("signing input");
    env.signature.value = b64url(sign_raw(*input));
  }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string raw_public_;
};

// A root envelope that verifies against root_store(root) at kNow once signed
// by `root`, delegable to depth 3 by `delegate`.
inline TaskEnvelope make_root(const Key& delegate) {
  TaskEnvelope e;
  e.api_version = "zentu.dev/v1alpha1";
  e.kind = "TaskEnvelope";
  e.task_id = "task-root";
  e.audience = "mcp://local";
  e.issuer = "https://issuer.example";
  e.principal = {"alice@example.com", "https://idp.example"};
  e.agent_scope = {{"claude-code", "helper"}, {}};
  e.issued_at = "2030-01-01T00:00:00Z";
  e.not_before = "2030-01-01T00:00:00Z";
  e.expires_at = "2031-01-01T00:00:00Z";
  e.nonce = "n-1";
  e.depth = 0;
  e.capabilities.tools = {{"fs", "read", std::nullopt, std::nullopt},
                          {"fs", "write", std::nullopt,
                           envelope::ArgumentConstraint{envelope::ArgumentConstraint::Exact,
                                                        {"sha256:aa", "sha256:bb"}}}};
  e.capabilities.models = {{"anthropic", "claude", std::nullopt}};
  e.capabilities.destinations = {{"https", "api.example.com", 443, "/v1"}};
  e.capabilities.credentials = {{"github", {"repo", "read:org"}}};
  e.capabilities.filesystem = {{"/work", {"read", "write"}}};
  e.capabilities.budgets = envelope::Budgets{100, 50, 100000, 50000, 2000000, 3600};
  e.delegation.max_depth = 3;
  e.delegation.signers = {delegate.signer()};
  return e;
}

// A child of `parent` (already signed) with the same grants and delegation
// signers, one level deeper, to be signed by one of those signers.
inline TaskEnvelope make_child(const TaskEnvelope& parent, std::string task_id) {
  TaskEnvelope c = parent;
  c.task_id = std::move(task_id);
  c.depth = parent.depth + 1;
  c.parent = envelope::ParentRef{parent.task_id, *envelope::envelope_digest(parent)};
  c.signature = {};
  return c;
}

inline trust::TrustKey trust_key(const Key& k, std::string issuer = "https://issuer.example") {
  return {k.key_id(),
          "Ed25519",
          k.public_text(),
          {std::move(issuer)},
          "active",
          "2020-01-01T00:00:00Z",
          "2040-01-01T00:00:00Z"};
}

inline trust::TrustStore root_store(const Key& root) {
  trust::TrustStore s;
  s.keys = {trust_key(root)};
  return s;
}

// Block YAML of a JSON tree, as an issuer would write an envelope file:
// mappings and sequences in block style, texts double-quoted (the JSON
// escapes are YAML escapes too), integers plain, empty containers in flow
// style.
inline void write_block_yaml(const zentu::json::Value& v, std::size_t indent, std::string& out) {
  const std::string pad(indent, ' ');
  auto inline_form = [](const zentu::json::Value& x) { return !x.is_structured() || x.empty(); };
  auto scalar = [](const zentu::json::Value& x) {
    return x.is_object() ? std::string("{}") : x.is_array() ? std::string("[]") : zentu::json::to_compact(x);
  };
  if (v.is_object()) {
    for (const auto& [k, m] : v.items()) {
      out += pad + k + ":";
      if (inline_form(m)) {
        out += " " + scalar(m) + "\n";
      } else {
        out += "\n";
        write_block_yaml(m, indent + 2, out);
      }
    }
  } else {
    for (const auto& m : v) {
      out += pad + "-";
      if (inline_form(m)) {
        out += " " + scalar(m) + "\n";
      } else {
        out += "\n";
        write_block_yaml(m, indent + 2, out);
      }
    }
  }
}

inline std::string block_yaml(const zentu::json::Value& v) {
  std::string out;
  write_block_yaml(v, 0, out);
  return out;
}

}  // namespace zentu_types::test
