#pragma once
// Canonical JSON (RFC 8785) of tool-call arguments and the digests made from
// it, so that two clients that order members or write numbers differently
// get the same digest. Pure functions, safe from any thread.

#include <string>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu_schema::jcs {

// The canonical text, or the writer's error text.
zentu::util::Result<std::string, std::string> canonicalize(const zentu::json::Value& value);
// "sha256:" + 64 lowercase hex digits of the canonical text's SHA-256.
zentu::util::Result<std::string, std::string> args_hash(const zentu::json::Value& value);
// The first 16 of those hex digits, without the prefix.
zentu::util::Result<std::string, std::string> short_args_hash(const zentu::json::Value& value);

}  // namespace zentu_schema::jcs
