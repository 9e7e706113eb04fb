/*
 * Implements the approve command, which asks a running proxy to grant one tool call for a limited
 * time. cmd_approve reads the flags, finds the control token and address, and runs post_approval
 * to completion on a runtime of its own; the coroutine reports back through an Outcome that the
 * command then turns into a message and an exit code. Missing flags or a missing token end the
 * command before any connection is made. The success line shows the lifetime from the proxy's
 * reply if there is one, else the lifetime asked for.
 */
#include "entry/approve.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/runtime.hpp"
#include "json/json.hpp"

namespace zentu::entry {

namespace {

constexpr std::uint64_t kDefaultTtl = 300;

// If error is set, no response arrived and status is still 0. Otherwise status is the proxy's, and
// body is filled just for a 2xx answer that could be read.
struct Outcome {
  std::optional<http::ClientError> error;
  std::uint16_t status = 0;
  std::string body;
};

// The strings are taken by value, so they live in the coroutine across its suspensions. The
// Outcome is a reference and must outlive the run, which holds because the caller blocks until the
// coroutine ends.
boost::asio::awaitable<void> post_approval(std::string url, std::string token, std::string body, Outcome& out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = http::Client::create(ex);
  if (!client) {
    out.error = http::ClientError{http::ClientError::Kind::Tls, client.error()};
    co_return;
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("x-zentu-control-token", std::move(token));
  req.headers.set("content-type", "application/json");
  req.body = std::move(body);
  auto sent = co_await client->send(std::move(req));
  if (!sent) {
    out.error = sent.error();
    co_return;
  }
  out.status = sent->status;
  // At most 64 KiB is accepted. A failed read is not an error, since the status already says the
  // grant was made; the body stays empty and the caller falls back to the lifetime it asked for.
  if (out.status >= 200 && out.status <= 299 && sent->body) {
    auto read = co_await http::read_to_end(*sent->body, 64 * 1024);
    if (read) out.body = std::move(*read);
  }
}

}  // namespace

// Anything that isn't a plain unsigned decimal gives the default of 300 instead of an error: a
// missing flag, "", "+", "-5", "10m". "+60" gives 60, and "0" is kept as 0.
std::uint64_t parse_ttl(const std::optional<std::string>& text) {
  if (!text) return kDefaultTtl;
  std::string_view s = *text;
  // from_chars takes no leading plus, so one is removed here; a second one fails the digit check
  // below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultTtl;
  for (char c : s)
    if (c < '0' || c > '9') return kDefaultTtl;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // After the digit check this catches overflow: 18446744073709551616 is one more than 64 bits
  // hold and gives the default.
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultTtl;
  return v;
}

std::string ApproveRequest::to_json() const {
  // An absent value is written as null, so the seven keys are present in every request.
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Value v = json::Value::object();
  v["args_hash"] = args_hash;
  v["schema_digest"] = opt(schema_digest);
  v["server"] = server;
  v["session"] = opt(session);
  v["task_id"] = opt(task_id);
  v["tool"] = tool;
  v["ttl_secs"] = ttl_secs;
  return json::to_compact(v);
}

// With all parts present the line reads: approved 'read_file' on 'files' (args ab12) for 300s in
// session s1 task t1. The lifetime is a parameter because the one applied can differ from the one
// in the request.
std::string approved_line(const ApproveRequest& r, std::uint64_t ttl_secs) {
  std::string line = "approved '" + r.tool + "' on '" + r.server + "' (args " + r.args_hash + ") for " +
                     std::to_string(ttl_secs) + "s";
  if (r.session) line += " in session " + *r.session;
  if (r.task_id) line += " task " + *r.task_id;
  return line;
}

namespace {

// The reason phrase of every status code the HTTP standards name; empty for
// any other number.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

// Gives "404 Not Found" for 404, and the bare number, without a trailing space, for a code that
// has no phrase, such as 299.
std::string status_line_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  if (const auto phrase = reason_phrase(status); !phrase.empty()) {
    out.push_back(' ');
    out += phrase;
  }
  return out;
}

int cmd_approve(Args args) {
  auto server = flag_value(args, "--server");
  auto tool = flag_value(args, "--tool");
  auto args_hash = flag_value(args, "--args-hash");
  // The three name the exact call being approved; the other flags are optional and narrow the
  // grant or set its lifetime.
  if (!server || !tool || !args_hash) {
    std::cerr << "approve: --server, --tool, and --args-hash are required\n";
    return 1;
  }
  ApproveRequest r;
  r.server = *server;
  r.tool = *tool;
  r.args_hash = *args_hash;
  r.session = flag_value(args, "--session");
  r.task_id = flag_value(args, "--task-id");
  r.schema_digest = flag_value(args, "--schema-digest");
  r.ttl_secs = parse_ttl(flag_value(args, "--ttl"));

  const std::string state_dir = client_state_dir();
  auto token = control_client_token(state_dir);
  if (!token) {
    std::cerr << "approve: no control token found (set ZENTU_CONTROL_TOKEN or start the proxy once to create "
              << (std::filesystem::path(state_dir) / "control.token").string() << ")\n";
    return 1;
  }
  const std::string addr = control_address();

  // A short-lived runtime of its own: the tool makes one request and ends.
  Outcome out;
  {
    // The runtime is destroyed at the end of this block, before the outcome declared outside it is
    // read.
    http::Runtime rt(1);
    rt.block_on(post_approval("http://" + addr + "/api/approvals", *token, r.to_json(), out));
  }
  // Checked before the status, which is still 0 after a failed request and would otherwise be
  // reported as an answer from the proxy.
  if (out.error) {
    std::cerr << "approve failed: proxy unreachable at " << addr << ": " << out.error->to_string() << "\n";
    return 1;
  }
  if (out.status < 200 || out.status > 299) {
    std::cerr << "approve failed: proxy returned " << status_line_text(out.status) << "\n";
    return 1;
  }
  // The proxy answers the lifetime it applied (it caps grants); say that one.
  std::uint64_t ttl = r.ttl_secs;
  // A reply that isn't a JSON object, or whose ttl_secs is missing, negative or not an integer,
  // leaves the requested lifetime in place. If 86400 was asked for and the reply says 3600, the
  // line says 3600s.
  if (auto reply = json::parse(out.body); reply && reply->is_object()) {
    auto it = reply->find("ttl_secs");
    if (it != reply->end() && it->is_number_unsigned()) ttl = it->get<std::uint64_t>();
  }
  std::cout << approved_line(r, ttl) << "\n" << std::flush;
  return 0;
}

}  // namespace zentu::entry
