/*
 * Keeps the control token on disk and checks requests against it. Loading returns the stored token
 * or creates and saves a new one, so later starts find the same value. The request check runs in
 * two stages: a usable Origin header must name a loopback host, then a token must be presented and
 * match. It returns a ready response on refusal and nothing on success, so the caller must stop
 * when it gets one.
 */
#include "control/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy/bridge_auth.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"

namespace zentu::control::auth {

namespace fs = std::filesystem;

std::string generate_token() {
  auto bytes = util::crypto::random_bytes(32);
  return util::crypto::hex_lower(bytes.data(), bytes.size());
}

namespace {

// Writes the whole text, creating the file owner-only (0600) and keeping it so
// when it already existed.
util::Result<void, std::string> write_private(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
  // argument applies only to a newly created file, hence the separate fchmod for one that already
  // existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::unexpected(path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close(), which may overwrite errno.
      std::string err = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return util::unexpected(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return util::unexpected(path.string() + ": " + std::strerror(errno));
  return {};
}

bool origin_allowed(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  // IPv6 hosts contain colons, so the brackets delimit them instead: "[::1]:9090" gives "::1",
  // while "localhost:9090" is cut at its colon.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

util::Result<std::string, std::string> load_or_create_control_token(std::string_view state_dir) {
  fs::path dir{std::string(state_dir)};
  fs::path path = dir / "control.token";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // Content that is not UTF-8 is treated like a blank file and replaced below.
      if (util::unicode::is_valid_utf8(text)) {
        std::string_view t = util::unicode::trim(text);
        if (!t.empty()) return std::string(t);
      }
    }
  }
  std::error_code ec;
  // An empty state directory means the current one, which needs no creating.
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return util::unexpected(dir.string() + ": " + ec.message());
  }
  std::string token = generate_token();
  auto written = write_private(path, token);
  if (!written) return util::unexpected(written.error());
  return token;
}

std::optional<http::Response> require_control_token(std::string_view expected, const http::Headers& headers) {
  using proxy::bridge_auth::is_usable_header_value;
  // A request without an Origin header skips this stage and is judged by its token alone.
  if (auto origin = headers.get("origin"); origin && is_usable_header_value(*origin)) {
    if (!origin_allowed(*origin)) return http::Response::text(403, "control API rejects cross-origin requests");
  }
  std::optional<std::string_view> presented;
  if (auto v = headers.get("x-zentu-control-token"); v && is_usable_header_value(*v)) {
    std::string_view t = util::unicode::trim(*v);
    if (!t.empty()) presented = t;
  }
  // The Authorization header counts only when the first header gave no token; a wrong token there
  // is not rescued by a right one here.
  if (!presented) {
    if (auto v = headers.get("authorization"); v && is_usable_header_value(*v) && v->starts_with("Bearer ")) {
      std::string_view t = util::unicode::trim(v->substr(7));
      if (!t.empty()) presented = t;
    }
  }
  if (!presented)
    return http::Response::text(401,
                                "control token required (x-zentu-control-token header); see <state_dir>/control.token");
  // The comparison's timing does not reveal how much of a guess was right.
  if (!util::crypto::constant_time_equal(*presented, expected))
    return http::Response::text(401, "invalid control token");
  return std::nullopt;
}

}  // namespace zentu::control::auth
