#pragma once
// The model-hub client: places files of a model repository, at a pinned
// revision, in the usual local hub cache layout
// (<cache>/models--<org>--<name>/blobs/<sha256> with
// snapshots/<revision>/<file> pointing at the blob), fetching a file only
// when it is not there yet, and checking every file against its pinned
// SHA-256 digest before handing out its path.
//
// Settings come from the usual variables: HF_ENDPOINT (base URL, default
// https://huggingface.co), HF_HUB_CACHE, else HF_HOME/hub, else
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub for the
// cache, and HF_HUB_OFFLINE (1, true, yes or on: never use the network).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zentu::cache::hub {

struct PinnedFile {
  std::string name;    // e.g. "config.json"
  std::string sha256;  // 64 lower-case hex digits
};

struct ModelPin {
  std::string repo;      // "org/name"
  std::string revision;  // a 40-hex-digit commit id
  std::vector<PinnedFile> files;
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

  // The local path of `file` of the pinned repository, fetched first when
  // the cache does not hold it with the pinned digest. Errors are texts
  // for the log, e.g. "config.json: SHA-256 digest does not match the pinned
  // value".
  util::Result<std::string, std::string> get(const ModelPin& pin, const PinnedFile& file) const;

  // <cache>/models--org--name
  std::string repo_dir(const ModelPin& pin) const;

 private:
  HubSettings settings_;
};

// Whether a text is exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view s);

}  // namespace zentu::cache::hub
