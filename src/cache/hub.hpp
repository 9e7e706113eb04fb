#pragma once
// The model-hub client: places the files of a model repository in the usual
// local hub cache layout, as the hub's own client does:
//
//   <cache>/models--<org>--<name>/refs/<revision>       the commit id a branch named last
//   <cache>/models--<org>--<name>/blobs/<address>       a file's bytes
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file> -> ../../blobs/<address>
//
// A blob is named by its content address, which the hub sends as the file's
// ETag: the SHA-256 of the bytes for large (LFS) files, the git object id
// (SHA-1 of "blob <size>\0" and the bytes) for the others. Nothing is handed
// out whose bytes do not match the name they are stored under: every blob is
// checked when it is loaded from the cache and when it is downloaded.
//
// Settings come from the usual variables: HF_ENDPOINT (base URL, default
// https://huggingface.co), HF_HUB_CACHE, else HF_HOME/hub, else
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub for the
// cache, and HF_HUB_OFFLINE (1, true, yes or on: never use the network).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zentu::cache::hub {

struct ModelRepo {
  std::string repo;               // "org/name"
  std::string revision = "main";  // a branch or tag, or a 40-hex-digit commit id
};

struct HubSettings {
  std::string endpoint = "https://huggingface.co";
  std::string cache_dir;
  bool offline = false;
  // Bounds connecting and waiting for each response head.
  std::chrono::seconds timeout{60};
  // Largest file accepted from the network.
  std::uint64_t max_file_bytes = 2ull * 1024 * 1024 * 1024;

  static HubSettings from_env();
};

class HubClient {
 public:
  explicit HubClient(HubSettings settings) : settings_(std::move(settings)) {}

  // The local path of `file` of the repository at its revision. Online, the
  // hub's resolve endpoint names the revision's commit and the file's
  // content address; a blob already in the cache with that address is used,
  // any other is downloaded and checked first. Offline, or when the hub
  // cannot be reached, the cache alone answers (the commit from refs/). The
  // errors are texts for the log, e.g. "config.json: blob ... does not match
  // its content address".
  util::Result<std::string, std::string> get(const ModelRepo& repo, std::string_view file) const;

  // <cache>/models--org--name
  std::string repo_dir(const ModelRepo& repo) const;

 private:
  HubSettings settings_;
};

// Whether a text is exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view s);
// Whether a text is exactly 40 lower-case hexadecimal digits.
bool is_sha1_hex(std::string_view s);

// Whether the file's bytes match `address`: their SHA-256 for 64 hex digits,
// their git object id for 40; false for anything else or an unreadable file.
bool matches_content_address(const std::string& path, std::string_view address);

}  // namespace zentu::cache::hub
