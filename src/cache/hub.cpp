/*
 * Puts one file of a model repository into a content-addressed local cache and returns its path,
 * or an error text. HubClient::get checks the names and runs the fetch coroutine to completion;
 * fetch reports through a Fetched record, whose head means success and whose unreachable flag lets
 * get turn to the cache. After a success get writes the ref and the snapshot link. The cache
 * lookup follows the same chain from the other end, ref to commit to link to blob. Both ways a
 * path is returned only after matches_content_address has hashed the blob.
 */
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

// Bounds the requests of one download, the first included. Hops 0 to 8 are followed; a tenth
// answer that is still a redirect fails.
constexpr int kMaxRedirects = 10;

// An empty variable counts as unset, so an empty HF_HUB_CACHE falls through to HF_HOME instead of
// giving an empty directory.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A relative path of plain segments (no "..", ".", empty or absolute parts).
bool is_safe_relative(std::string_view name) {
  // A backslash separates path parts on Windows, so "a\..\b" would otherwise pass below as one
  // plain segment.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::size_t pos = 0;
  // The bound includes the end position so that a trailing slash is caught: "a/" leaves pos at 2,
  // which yields an empty segment and is refused.
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    auto seg = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Upper-case digits fail, since content addresses are later compared as text with the output of
// hex_lower.
bool is_lower_hex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An ETag as the hub sends it ("W/" and quotes around the address).
std::string etag_address(std::string_view v) {
  v = util::unicode::trim(v);
  // The weak prefix has to go first, because the quotes are looked for at both ends: W/"AB12"
  // becomes "AB12" in quotes, then ab12. The size test keeps a lone quote from counting as both
  // ends.
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return util::unicode::ascii_lower(v);
}

// The target of a redirect: an absolute http(s) URL, or a path on the same
// origin.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  // "//host/x" would name another host, and a form such as "x" or "../x" is not resolved here;
  // either gives nullopt, which ends the download.
  if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
  auto u = util::url::parse_absolute(base);
  if (!u) return std::nullopt;
  std::string origin = u->scheme + "://" + u->host;
  if (u->port) origin += ":" + std::to_string(*u->port);
  return origin + std::string(location);
}

// What the resolve endpoint says about a file.
struct Head {
  std::string commit;   // X-Repo-Commit
  std::string address;  // the content address (linked ETag, else ETag)
};

// What fetch leaves for get. When the task ends, either head or error is set, not both, and
// unreachable only goes along with an error.
struct Fetched {
  std::optional<std::string> error;
  bool unreachable = false;  // the hub could not be reached: the cache may answer
  std::optional<Head> head;  // set when the blob of the address is in place
};

// Other 3xx codes, such as 304, are not followed and end as an HTTP status error in fetch.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Writes a response body to `out_path`, at most `max` bytes.
http::Task<std::optional<std::string>> write_body(http::ClientResponse& res, const std::string& out_path,
                                                  std::uint64_t max) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(out_path.c_str(), "wb"), &std::fclose);
  if (!file) co_return "cannot write " + out_path;
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await res.body->next();
    // An empty optional is the normal end of the body; a filled one can still hold a transport
    // error, tested next.
    if (!chunk) break;
    if (!*chunk) co_return "download interrupted: " + chunk->error().message;
    const std::string& bytes = chunk->value();
    total += bytes.size();
    // Tested before the write, so the file on disk stays within max. A body of exactly max bytes
    // passes.
    if (total > max) co_return "file larger than " + std::to_string(max) + " bytes";
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
      co_return "cannot write " + out_path;
  }
  // The deleter ignores what fclose returns, so buffered bytes that cannot be written, as on a
  // full disk, have to be noticed here.
  if (std::fflush(file.get()) != 0) co_return "cannot write " + out_path;
  co_return std::nullopt;
}

http::ClientRequest get_request(std::string url, const HubSettings& settings) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.header_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.timeout);
  return req;
}

// Asks the resolve endpoint for a file and, unless its blob is in place
// already, downloads it (through the hub's redirect) into `blobs`, checked
// against the content address the hub named. Parameters are plain values
// and pointers: the task runs to completion inside block_on.
http::Task<void> fetch(http::Executor ex, std::string url, fs::path blobs, const HubSettings* settings, Fetched* out) {
  auto client = http::Client::create(ex);
  if (!client) {
    out->error = "HTTP client: " + client.error();
    co_return;
  }
  http::ClientRequest req = get_request(url, *settings);
  auto sent = co_await client.value().send(std::move(req));
  if (!sent) {
    // Only a failure of this first request, or a 5xx answer to it, sets the flag. Later failures,
    // such as a broken redirect target or a hash mismatch, are final and do not lead to the cache.
    out->unreachable = true;
    out->error = sent.error().to_string();
    co_return;
  }
  http::ClientResponse res = std::move(sent.value());
  if (res.status >= 500) out->unreachable = true;
  if (res.status != 200 && !is_redirect(res.status)) {
    out->error = "HTTP status " + std::to_string(res.status);
    co_return;
  }
  Head head;
  // The commit and address are taken from the first answer, before any redirect is followed: the
  // loop below replaces res with the answer of another server, which need not send these headers.
  head.commit = std::string(util::unicode::trim(res.headers.get("x-repo-commit").value_or("")));
  head.address = etag_address(res.headers.get("x-linked-etag").value_or(res.headers.get("etag").value_or("")));
  if (!is_sha1_hex(head.commit)) {
    out->error = "the hub named no commit for it";
    co_return;
  }
  // Both values become path components, so they are checked before use. Hex digits alone cannot
  // form a separator or "..".
  if (!is_sha1_hex(head.address) && !is_sha256_hex(head.address)) {
    out->error = "the hub named no content address for it";
    co_return;
  }
  const fs::path blob = blobs / head.address;
  // An existing blob is hashed in full, not just found. A damaged one fails the check, is
  // downloaded again and is replaced by the rename below.
  if (matches_content_address(blob.string(), head.address)) {
    out->head = std::move(head);
    co_return;
  }

  // Large files are served elsewhere: the hub redirects there.
  for (int hop = 0; is_redirect(res.status); ++hop) {
    auto loc = res.headers.get("location");
    std::optional<std::string> next;
    if (loc) next = resolve_location(url, *loc);
    if (!next) {
      out->error = "redirect without a usable location";
      co_return;
    }
    if (hop + 1 >= kMaxRedirects) {
      out->error = "too many redirects";
      co_return;
    }
    // The next Location is resolved against this new address, so a bare path in it refers to the
    // server that sent it. The loop does not run at all if the first answer was 200.
    url = std::move(*next);
    http::ClientRequest follow = get_request(url, *settings);
    auto got = co_await client.value().send(std::move(follow));
    if (!got) {
      out->error = got.error().to_string();
      co_return;
    }
    res = std::move(got.value());
  }
  if (res.status != 200) {
    out->error = "HTTP status " + std::to_string(res.status);
    co_return;
  }
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) {
    out->error = "cannot create " + blobs.string() + ": " + ec.message();
    co_return;
  }
  // The suffix keeps unfinished bytes from bearing a blob's name. Lying in the same directory, the
  // file can take its final name by a plain rename once its hash matches.
  const fs::path partial = blobs / (head.address + ".incomplete");
  out->error = co_await write_body(res, partial.string(), settings->max_file_bytes);
  if (!out->error && !matches_content_address(partial.string(), head.address))
    out->error = "the downloaded bytes do not match the content address " + head.address;
  if (!out->error) {
    fs::rename(partial, blob, ec);
    if (ec) out->error = "cannot store " + blob.string() + ": " + ec.message();
  }
  if (out->error) {
    // The cleanup reuses ec, but the text in out->error was built before and stays as the reported
    // reason.
    fs::remove(partial, ec);
    co_return;
  }
  out->head = std::move(head);
}

// Any other text, such as "2" or "enabled", counts as false and leaves the network in use.
bool truthy(std::string_view v) {
  auto s = util::unicode::ascii_lower(util::unicode::trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// Replaces a small file through a temporary one, so a reader never sees it
// half written.
bool write_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // The result is not tested: if the directory is missing, opening the temporary file fails and
  // false is returned.
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner scope closes and so flushes the stream before the rename gives the file its real
    // name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text)) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

bool is_sha256_hex(std::string_view s) { return is_lower_hex(s, 64); }
bool is_sha1_hex(std::string_view s) { return is_lower_hex(s, 40); }

bool matches_content_address(const std::string& path, std::string_view address) {
  const bool sha256 = is_sha256_hex(address);
  if (!sha256 && !is_sha1_hex(address)) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // The size is needed before the first byte is hashed, because the git header opens with it: a
  // 5-byte file is hashed as "blob 5", a zero byte, then the content.
  const auto size = fs::file_size(path, ec);
  if (ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  util::crypto::Sha256 h256;
  util::crypto::Sha1 h1;
  // A git object id covers a header with the size, then the bytes.
  if (!sha256) h1.update("blob " + std::to_string(size) + std::string(1, '\0'));
  // Reads 1 MiB at a time from the heap, so a file of several gigabytes is never held in memory
  // whole.
  std::vector<char> buf(1 << 20);
  std::uint64_t read = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) continue;
    read += n;
    if (sha256) h256.update(std::string_view(buf.data(), n));
    else h1.update(std::string_view(buf.data(), n));
  }
  // The last read normally sets the end and fail bits, so only bad() tells a real read error. The
  // count catches a file that grew or shrank after its size was taken.
  if (in.bad() || read != size) return false;
  if (sha256) return util::crypto::hex_lower(h256.finish()) == address;
  const auto d = h1.finish();
  return util::crypto::hex_lower(d.data(), d.size()) == address;
}

// The cache variables form a chain in which the first non-empty one wins. With none of them set
// cache_dir stays empty, and get then refuses to work, even offline.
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

// Each slash is replaced, so the repository takes a single folder directly below the cache
// directory.
std::string HubClient::repo_dir(const ModelRepo& repo) const {
  std::string folder = "models--";
  for (char c : repo.repo) {
    if (c == '/') folder += "--";
    else folder.push_back(c);
  }
  return (fs::path(settings_.cache_dir) / folder).string();
}

util::Result<std::string, std::string> HubClient::get(const ModelRepo& model, std::string_view file) const {
  auto fail = [&](std::string why) { return util::unexpected(std::string(file) + ": " + why); };
  // All three names become paths below the cache as well as URL text, so a ".." could lead outside
  // it. Inner slashes are allowed: a revision "a/b" is stored as refs/a/b.
  if (!is_safe_relative(model.repo) || !is_safe_relative(model.revision) || !is_safe_relative(file))
    return fail("unsafe repository, revision or file name");
  if (settings_.cache_dir.empty()) return fail("no hub cache directory (HOME is not set)");

  const fs::path repo = repo_dir(model);
  const fs::path blobs = repo / "blobs";
  std::string network_error;
  if (!settings_.offline) {
    const std::string url =
        settings_.endpoint + "/" + model.repo + "/resolve/" + model.revision + "/" + std::string(file);
    Fetched fetched;
    {
      http::Runtime rt(1);
      rt.block_on(fetch(rt.executor(), url, blobs, &settings_, &fetched));
    }
    if (fetched.head) {
      const Head& head = *fetched.head;
      const fs::path blob = blobs / head.address;
      const fs::path snapshot = repo / "snapshots" / head.commit / std::string(file);
      // A revision that already is the commit needs no ref, as the cache lookup below uses a
      // 40-digit revision directly.
      if (model.revision != head.commit && !write_atomically(repo / "refs" / model.revision, head.commit))
        return fail("cannot write " + (repo / "refs" / model.revision).string());
      std::error_code ec;
      fs::create_directories(snapshot.parent_path(), ec);
      // create_symlink fails on an existing name, so an old link goes first. Each call resets ec,
      // so only the link's own result decides. The target is relative: "config.json" points to
      // ../../blobs/<address>, "a/b.bin" to ../../../blobs/<address>.
      fs::remove(snapshot, ec);
      fs::create_symlink(fs::relative(blob, snapshot.parent_path()), snapshot, ec);
      // Without links the checked blob itself is the file.
      return ec ? blob.string() : snapshot.string();
    }
    // An answer such as 404 is final; an older cached copy does not hide it.
    if (!fetched.unreachable) return fail("download failed: " + fetched.error.value_or("unknown error"));
    network_error = fetched.error.value_or("unknown error");
  }

  // The cache alone: the revision's commit, its snapshot link, the blob it
  // names, checked against that name.
  auto missing = [&] {
    // network_error stays empty in offline mode, which selects the first text.
    return network_error.empty() ? fail("not in the local hub cache and offline mode (HF_HUB_OFFLINE) is on")
                                 : fail("download failed: " + network_error + "; not in the local hub cache either");
  };
  std::string commit = model.revision;
  if (!is_sha1_hex(commit)) {
    std::ifstream ref(repo / "refs" / model.revision, std::ios::binary);
    if (!ref) return missing();
    std::string text((std::istreambuf_iterator<char>(ref)), std::istreambuf_iterator<char>());
    // Trimming accepts a ref file that ends in a newline.
    commit = std::string(util::unicode::trim(text));
    if (!is_sha1_hex(commit)) return fail("refs/" + model.revision + " holds no commit id");
  }
  const fs::path snapshot = repo / "snapshots" / commit / std::string(file);
  std::error_code ec;
  // This looks at the link itself, so a dangling one passes here and fails later at the hash
  // check. A plain file is refused because its name carries no address to check it against.
  if (!fs::is_symlink(snapshot, ec)) {
    if (fs::exists(snapshot, ec)) return fail(snapshot.string() + " is not a link to a content-addressed blob");
    return missing();
  }
  // Normalising resolves the ".." parts as text: <repo>/snapshots/<commit>/../../blobs/<address>
  // becomes <repo>/blobs/<address>. The parent must then equal the blobs directory, so a link to
  // anywhere else is refused before its target is read.
  const fs::path target = (snapshot.parent_path() / fs::read_symlink(snapshot, ec)).lexically_normal();
  if (ec || target.parent_path() != blobs.lexically_normal())
    return fail(snapshot.string() + " does not point into " + blobs.string());
  const std::string address = target.filename().string();
  if (!matches_content_address(target.string(), address))
    return fail("blob " + address + " does not match its content address");
  // The link is returned rather than the blob, so the caller sees the file's own name and
  // extension.
  return snapshot.string();
}

}  // namespace zentu::cache::hub
