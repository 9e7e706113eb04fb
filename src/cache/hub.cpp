#include "cache/hub.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "http/client.hpp"
#include "http/runtime.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace zentu::cache::hub {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool is_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A relative path of plain segments (no "..", ".", empty or absolute parts).
bool is_safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    auto seg = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// SHA-256 of a file's bytes as lower-case hex; none when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  util::crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (in.bad()) return std::nullopt;
  return util::crypto::hex_lower(h.finish());
}

// The target of a redirect: an absolute http(s) URL, or a path on the same
// origin.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
  auto u = util::url::parse_absolute(base);
  if (!u) return std::nullopt;
  std::string origin = u->scheme + "://" + u->host;
  if (u->port) origin += ":" + std::to_string(*u->port);
  return origin + std::string(location);
}

struct Fetched {
  std::optional<std::string> error;
  std::string sha256;
};

// Downloads `url` into `out_path`, following redirects, hashing as it
// writes. Parameters are plain values and pointers: the task runs to
// completion inside block_on.
http::Task<void> fetch_to_file(http::Executor ex, std::string url, std::string out_path, const HubSettings* settings,
                               Fetched* result) {
  auto client = http::Client::create(ex);
  if (!client) {
    result->error = "HTTP client: " + client.error();
    co_return;
  }
  for (int hop = 0;; ++hop) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.header_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings->timeout);
    auto sent = co_await client.value().send(std::move(req));
    if (!sent) {
      result->error = sent.error().to_string();
      co_return;
    }
    http::ClientResponse& res = sent.value();
    if (res.status == 301 || res.status == 302 || res.status == 303 || res.status == 307 || res.status == 308) {
      auto loc = res.headers.get("location");
      std::optional<std::string> next;
      if (loc) next = resolve_location(url, *loc);
      if (!next) {
        result->error = "redirect without a usable location";
        co_return;
      }
      if (hop + 1 >= kMaxRedirects) {
        result->error = "too many redirects";
        co_return;
      }
      url = std::move(*next);
      continue;
    }
    if (res.status != 200) {
      result->error = "HTTP status " + std::to_string(res.status);
      co_return;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(out_path.c_str(), "wb"), &std::fclose);
    if (!file) {
      result->error = "cannot write " + out_path;
      co_return;
    }
    util::crypto::Sha256 h;
    std::uint64_t total = 0;
    for (;;) {
      auto chunk = co_await res.body->next();
      if (!chunk) break;
      if (!*chunk) {
        result->error = "download interrupted: " + chunk->error().message;
        co_return;
      }
      const std::string& bytes = chunk->value();
      total += bytes.size();
      if (total > settings->max_file_bytes) {
        result->error = "file larger than " + std::to_string(settings->max_file_bytes) + " bytes";
        co_return;
      }
      h.update(bytes);
      if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        result->error = "cannot write " + out_path;
        co_return;
      }
    }
    if (std::fflush(file.get()) != 0) {
      result->error = "cannot write " + out_path;
      co_return;
    }
    result->sha256 = util::crypto::hex_lower(h.finish());
    co_return;
  }
}

bool truthy(std::string_view v) {
  auto s = util::unicode::ascii_lower(util::unicode::trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

HubSettings HubSettings::from_env() {
  HubSettings s;
  if (auto e = env("HF_ENDPOINT")) {
    std::string ep = *e;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    s.endpoint = ep;
  }
  if (auto c = env("HF_HUB_CACHE")) {
    s.cache_dir = *c;
  } else if (auto h = env("HF_HOME")) {
    s.cache_dir = (fs::path(*h) / "hub").string();
  } else if (auto x = env("XDG_CACHE_HOME")) {
    s.cache_dir = (fs::path(*x) / "huggingface" / "hub").string();
  } else if (auto home = env("HOME")) {
    s.cache_dir = (fs::path(*home) / ".cache" / "huggingface" / "hub").string();
  } else if (auto profile = env("USERPROFILE")) {
    s.cache_dir = (fs::path(*profile) / ".cache" / "huggingface" / "hub").string();
  }
  if (auto o = env("HF_HUB_OFFLINE")) s.offline = truthy(*o);
  return s;
}

std::string HubClient::repo_dir(const ModelPin& pin) const {
  std::string folder = "models--";
  for (char c : pin.repo) {
    if (c == '/') folder += "--";
    else folder.push_back(c);
  }
  return (fs::path(settings_.cache_dir) / folder).string();
}

util::Result<std::string, std::string> HubClient::get(const ModelPin& pin, const PinnedFile& file) const {
  auto fail = [&](std::string why) { return util::unexpected(file.name + ": " + why); };
  // Fail closed: without a pin nothing is trusted, whatever the cache holds.
  if (!is_hex40(pin.revision)) return fail("no pinned revision for " + pin.repo);
  if (!is_sha256_hex(file.sha256)) return fail("no pinned SHA-256 digest");
  if (!is_safe_relative(pin.repo) || !is_safe_relative(file.name)) return fail("unsafe repository or file name");
  if (settings_.cache_dir.empty()) return fail("no hub cache directory (HOME is not set)");

  const fs::path repo = repo_dir(pin);
  const fs::path snapshot = repo / "snapshots" / pin.revision / file.name;
  std::error_code ec;
  if (fs::is_regular_file(snapshot, ec)) {
    auto digest = file_sha256(snapshot);
    if (digest && *digest == file.sha256) return snapshot.string();
    if (settings_.offline) return fail("SHA-256 digest does not match the pinned value");
  } else if (settings_.offline) {
    return fail("not in the local hub cache and offline mode (HF_HUB_OFFLINE) is on");
  }

  const fs::path blobs = repo / "blobs";
  fs::create_directories(blobs, ec);
  if (ec) return fail("cannot create " + blobs.string() + ": " + ec.message());
  const fs::path blob = blobs / file.sha256;
  const fs::path partial = blobs / (file.sha256 + ".incomplete");

  const std::string url = settings_.endpoint + "/" + pin.repo + "/resolve/" + pin.revision + "/" + file.name;
  Fetched fetched;
  {
    http::Runtime rt(1);
    rt.block_on(fetch_to_file(rt.executor(), url, partial.string(), &settings_, &fetched));
  }
  if (fetched.error) {
    fs::remove(partial, ec);
    return fail("download failed: " + *fetched.error);
  }
  if (fetched.sha256 != file.sha256) {
    fs::remove(partial, ec);
    return fail("SHA-256 digest does not match the pinned value");
  }
  fs::rename(partial, blob, ec);
  if (ec) return fail("cannot store " + blob.string() + ": " + ec.message());

  fs::create_directories(snapshot.parent_path(), ec);
  if (ec) return fail("cannot create " + snapshot.parent_path().string() + ": " + ec.message());
  fs::remove(snapshot, ec);
  fs::create_symlink(fs::relative(blob, snapshot.parent_path()), snapshot, ec);
  if (ec) {
    // Platforms without symbolic links get a copy.
    fs::copy_file(blob, snapshot, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot link " + snapshot.string() + ": " + ec.message());
  }
  return snapshot.string();
}

}  // namespace zentu::cache::hub
