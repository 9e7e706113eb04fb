/*
 * Turns a JSON value into canonical text and that text into a SHA-256 digest, full or short; when
 * the canonical writer fails, its error text is returned and nothing is hashed.
 */
#include "schema/jcs.hpp"

#include "util/crypto.hpp"

namespace zentu_schema::jcs {

using zentu::util::Result;
using zentu::util::unexpected;

Result<std::string, std::string> canonicalize(const zentu::json::Value& value) {
  return zentu::json::to_canonical(value);
}

Result<std::string, std::string> args_hash(const zentu::json::Value& value) {
  auto text = canonicalize(value);
  if (!text) return unexpected(text.error());
  return "sha256:" + zentu::util::crypto::sha256_hex(*text);
}

Result<std::string, std::string> short_args_hash(const zentu::json::Value& value) {
  auto text = canonicalize(value);
  if (!text) return unexpected(text.error());
  // Sixteen hex digits keep 64 of the 256 bits.
  return zentu::util::crypto::sha256_hex(*text).substr(0, 16);
}

}  // namespace zentu_schema::jcs
