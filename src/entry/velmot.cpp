/*
 * Reads a whole feed from a file or standard input, checks that it is UTF-8, and then either
 * evaluates it locally or sends it in one POST. The sending path looks up the token and address,
 * starts a short-lived runtime, and runs a coroutine that leaves its result in an Outcome. The
 * blocking caller reads that Outcome afterwards, prints the answer and reduces it to success or
 * failure.
 */
#include "entry/velmot.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "entry/approve.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"
#include "velmot/velmot.hpp"

namespace zentu::entry {

namespace {

constexpr std::string_view kUsage = "usage: zentu-proxy velmot ingest [--file path] [--dry-run]";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A set error means the exchange gave no answer, and status and body then keep their initial
// values. An HTTP refusal is not an error here: it arrives as a status such as 403 with its body.
struct Outcome {
  std::optional<http::ClientError> error;
  std::uint16_t status = 0;
  std::string body;
};

// The strings are taken by value, so the coroutine owns them while it is suspended. `out` is a
// reference and must outlive the run, which the caller ensures by blocking until it ends.
boost::asio::awaitable<void> send_findings(std::string url, std::string body, std::optional<std::string> token,
                                           Outcome& out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = http::Client::create(ex);
  if (!client) {
    // Stored as a ClientError so that the caller has a single error path to report.
    out.error = http::ClientError{http::ClientError::Kind::Tls, client.error()};
    co_return;
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("content-type", "application/x-ndjson");
  // An empty token still sets the header; only a missing one leaves it out.
  if (token) req.headers.set("x-zentu-control-token", std::move(*token));
  req.body = std::move(body);
  auto sent = co_await client->send(std::move(req));
  if (!sent) {
    out.error = sent.error();
    co_return;
  }
  out.status = sent->status;
  // A body that cannot be read counts as empty.
  if (sent->body) {
    auto read = co_await http::read_to_end(*sent->body);
    if (read) out.body = std::move(*read);
  }
}

// Standard input to its end; the error is the system's text.
util::Result<std::string, std::string> read_stdin() {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return util::unexpected(std::string(std::strerror(errno)));
    }
    // Only 0 marks the end. A pipe may deliver less than a full buffer at a time, so a short read
    // just adds its n bytes and the loop continues.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> velmot_token(const std::string& state_dir) {
  if (auto v = config::env_text("ZENTU_CONTROL_TOKEN")) return v;
  auto content = util::file::read_prefix(std::filesystem::path(state_dir) / "control.token",
                                         std::numeric_limits<std::size_t>::max());
  if (!content) return std::nullopt;
  // Files often end in a newline, which must not become part of a header value.
  return std::string(util::unicode::trim(*content));
}

bool post_velmot_findings(const std::string& address, std::string body, const std::optional<std::string>& token) {
  // Declared outside the block below, so it is still there after the runtime has been destroyed.
  Outcome out;
  {
    // A runtime of the command's own for its one request.
    std::unique_ptr<http::Runtime> rt;
    try {
      rt = std::make_unique<http::Runtime>(1);
    } catch (const std::exception& e) {
      std::cerr << "runtime: " << e.what() << "\n";
      return false;
    }
    rt->block_on(send_findings("http://" + address + "/api/velmot/findings", std::move(body), token, out));
  }
  if (out.error) {
    std::cerr << "velmot ingest: proxy unreachable at " << address << ": " << out.error->to_string() << "\n";
    return false;
  }
  std::cout << out.body << "\n" << std::flush;
  // The body has been printed by now whatever the status: a 204 gives true, a 302 or 403 false.
  return out.status >= 200 && out.status <= 299;
}

int cmd_velmot(Args args) {
  if (args.empty() || args[0] != "ingest") {
    std::cerr << kUsage << "\n";
    return 1;
  }
  std::string text;
  if (auto path = flag_value(args, "--file")) {
    auto content = util::file::read_prefix(*path, std::numeric_limits<std::size_t>::max());
    // Two failures share this branch. If content holds a value, the read worked and only the
    // encoding is wrong; otherwise the read error is printed.
    if (!content || !util::unicode::is_valid_utf8(*content)) {
      std::cerr << "velmot ingest: read " << *path << ": "
                << (content ? std::string(kNotUtf8) : content.error().message()) << "\n";
      return 1;
    }
    text = std::move(*content);
  } else {
    auto content = read_stdin();
    if (!content || !util::unicode::is_valid_utf8(*content)) {
      std::cerr << "velmot ingest: stdin: " << (content ? std::string(kNotUtf8) : content.error()) << "\n";
      return 1;
    }
    text = std::move(*content);
  }

  // Returns before the token and address are looked up, so a dry run needs no running proxy. The
  // status is 0 whatever the summary says.
  if (has_switch(args, "--dry-run")) {
    const auto ev = velmot::evaluate_ndjson(text);
    std::cout << ev.summary.to_pretty_json() << "\n"
              << "(dry-run: " << ev.summary.accepted << " records parsed, not posted)\n"
              << std::flush;
    return 0;
  }
  const std::optional<std::string> token = velmot_token(client_state_dir());
  return post_velmot_findings(control_address(), std::move(text), token) ? 0 : 1;
}

}  // namespace zentu::entry
