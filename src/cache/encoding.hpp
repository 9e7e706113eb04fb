#pragma once
// The byte layout of a value in the file store: an optional 8-byte big-endian
// expiry (nanoseconds since the Unix epoch) followed by the entry's JSON text,
// which may be one zstd frame. A value that starts with '{' is plain JSON
// without prefix and never expires.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/duration.hpp"

namespace zentu::cache::encoding {

// Nanoseconds since the Unix epoch of `now`; 0 when it is before the epoch.
std::int64_t unix_nanos(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The expiry for an entry written at `now` that lives for `ttl`: 0 when the
// TTL is zero, when `now` is before the epoch, or when the sum does not fit a
// signed 64-bit nanosecond count (the entry then never expires).
std::int64_t expires_at_nano(util::Duration ttl,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Builds the stored value. An expiry of 0 or below gives the JSON text itself
// (no prefix, never compressed). Otherwise the prefix, then one zstd frame at
// level 3 when `compress` is set (falling back to the plain text should
// compression fail), else the text.
std::string encode_stored_value(std::int64_t expires_at, std::string_view json, bool compress);

// True when a value can never give a live payload at `now`: empty, too short
// for a prefix, or expired (expiry > 0 and expiry < now).
bool is_dead(std::string_view value, std::int64_t now);

// The JSON text of a value that is live at `now`, or nothing. The result
// views `value` or, when the payload was decompressed, `scratch`.
std::optional<std::string_view> decode_stored_view(std::string_view value, std::int64_t now, std::string& scratch);

// As decode_stored_view, returning a copy.
std::optional<std::string> decode_stored_value(std::string_view value, std::int64_t now);

}  // namespace zentu::cache::encoding
