#pragma once
// One cached response and its JSON form, which both stores keep.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zentu::cache::entry {

struct Entry {
  std::string key;              // JSON "Key": the cache key the entry is stored under
  std::string raw_sse;          // JSON "RawSSE": the SSE bytes of the complete answer (base64 in JSON)
  std::string model;            // JSON "Model"
  std::int64_t created_at = 0;  // JSON "CreatedAt": seconds since the Unix epoch

  bool operator==(const Entry&) const = default;
};

// Whole seconds since the Unix epoch for `created_at`; 0 when the clock reads
// before the epoch.
std::int64_t now_unix_seconds();

// A failure of the entry reader or writer, in the JSON reader's words.
struct EntryError {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;
  std::string to_string() const;
};

// Appends the compact JSON form, members in the order Key, RawSSE, Model,
// CreatedAt. Fails only when Key or Model is not valid UTF-8, since such a
// value could not be read back.
util::Result<void, EntryError> write_json(const Entry& e, std::string& out);
// The JSON form in a fresh buffer (initial capacity 128 bytes).
util::Result<std::string, EntryError> to_json(const Entry& e);

// Reads the JSON form: members in any order, unknown members skipped, Key,
// RawSSE and Model required, CreatedAt optional (0), a repeated member refused,
// RawSSE strict base64 with canonical padding.
util::Result<Entry, EntryError> from_json(std::string_view text);

// Standard-alphabet base64 with '=' padding.
void base64_encode(std::string_view bytes, std::string& out);
// Strict decoding: canonical padding, zero unused bits. The error is the
// decoder's text, e.g. "Invalid symbol 33, offset 4.".
util::Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace zentu::cache::entry
