#include "mcp/http_transport.hpp"

#include <unistd.h>

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "http/message.hpp"
#include "mcp/relay.hpp"
#include "mcp/rpc.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::wrap {

using json::member;

namespace {

// A header value the wrapper may keep and send again.
std::optional<std::string_view> plain_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && http::is_plain_value(*v)) return v;
  return std::nullopt;
}

// A server message written as it came, kept to one line: a line break in
// JSON text is white space between tokens (strings hold none raw), and one
// in text that is not JSON must not let its lines pass for messages.
Task<void> write_one_line(ClientOutput& out, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    co_await write_line(out, text);
    co_return;
  }
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  co_await write_line(out, line);
}

// The version the server's initialize result chose, sent from then on.
void learn_protocol_version(HttpRelay& relay, const json::Value& result) {
  const json::Value* version = member(result, "protocolVersion");
  if (version == nullptr || !version->is_string()) return;
  const auto& text = version->get_ref<const std::string&>();
  if (!text.empty() && http::is_plain_value(text)) relay.protocol_version = text;
}

Task<void> answer_unreachable(ClientOutput& out, const std::optional<json::Value>& id, std::string_view why) {
  const Refusal r{kUnreachableCode, "[ZENTU] upstream MCP unreachable: " + std::string(why)};
  co_await refuse(out, id, r);
}

// One POST of a client line that passed every check, and its reply.
Task<void> forward(HttpRelay& relay, std::string body, const RpcMessage& msg, std::string_view method,
                   const json::Value& params, const routing::RoutingHeaders& routing_headers) {
  Governance& g = *relay.governance;
  ClientOutput& out = *relay.client;

  http::ClientRequest request;
  request.method = "POST";
  request.url = relay.url;
  request.headers.reserve(6);
  request.headers.add("content-type", "application/json");
  request.headers.add("accept", "application/json, text/event-stream");
  request.headers.add("MCP-Protocol-Version", relay.protocol_version);
  request.headers.add("Mcp-Method", routing_headers.method);
  if (routing_headers.name) request.headers.add("Mcp-Name", *routing_headers.name);
  if (!relay.session_id.empty()) request.headers.add("mcp-session-id", relay.session_id);
  request.body = std::move(body);
  request.total_timeout = kUpstreamLimit;

  auto sending = relay.upstream.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    const std::string why = sent.error().to_string();
    co_await answer_unreachable(out, msg.id, why);
    co_return;
  }
  if (auto session = plain_header(sent->headers, "mcp-session-id"); session && !session->empty())
    relay.session_id = std::string(*session);
  const std::string_view content_type = plain_header(sent->headers, "content-type").value_or("");
  const bool event_stream = content_type.find("text/event-stream") != std::string_view::npos;

  std::string text;
  if (sent->body) {
    auto reading = http::read_to_end(*sent->body, kMaxReplyBody);
    auto read = co_await std::move(reading);
    if (!read) {
      const std::string why = "reply body not read: " + read.error().message;
      co_await answer_unreachable(out, msg.id, why);
      co_return;
    }
    text = std::move(*read);
  }
  if (!util::unicode::is_valid_utf8(text)) text = util::unicode::to_valid_utf8(text);
  // The reply to a notification, for instance.
  if (util::unicode::is_blank(text)) co_return;
  if (method == "tools/call") g.scan_tool_output(tool_name_of(params), text);

  std::vector<std::string> messages;
  if (event_stream) messages = event_stream_messages(text);
  else messages.push_back(std::move(text));
  bool answered = false;
  std::optional<std::string> withheld;
  for (const auto& m : messages) {
    auto relaying = relay_server_message(relay, m, method, params);
    auto relayed = co_await std::move(relaying);
    if (relayed.kind == Relayed::Kind::Response) answered = true;
    if (relayed.kind == Relayed::Kind::Withheld && !withheld) withheld = std::move(relayed.reason);
  }
  // A tools/list whose reply could not be read is not left waiting.
  if (withheld && !answered) {
    const Refusal r{kRefusedCode, std::string(kWithheldReply) + *withheld};
    co_await refuse(out, msg.id, r);
  }
}

}  // namespace

std::vector<std::string> event_stream_messages(std::string_view body) {
  std::vector<std::string> out;
  std::string data;
  bool has_data = false;
  auto dispatch = [&] {
    if (has_data) {
      const std::string_view message = util::unicode::trim(data);
      if (!message.empty()) out.emplace_back(message);
    }
    data.clear();
    has_data = false;
  };
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
      continue;
    }
    // Only the data field carries a message; event names, ids, retry
    // times and comments do not.
    std::string_view value;
    if (line.starts_with("data:")) {
      value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
    } else if (line != "data") {
      continue;
    }
    if (has_data) data += '\n';
    data.append(value);
    has_data = true;
  }
  // A stream that ends without its last blank line loses nothing.
  dispatch();
  return out;
}

Task<Relayed> relay_server_message(HttpRelay& relay, std::string_view text, std::string_view method,
                                   const json::Value& params) {
  Governance& g = *relay.governance;
  ClientOutput& out = *relay.client;
  auto parsed = json::parse(text);
  if (!parsed) {
    // Written raw it would pass by the tool-list processing.
    if (method == "tools/list") co_return Relayed{Relayed::Kind::Withheld, parsed.error().message};
    co_await write_one_line(out, text);
    co_return Relayed{};
  }
  json::Value& value = *parsed;
  Relayed outcome;
  const json::Value* own_method = member(value, "method");
  const bool has_method = own_method != nullptr && own_method->is_string();
  if (!has_method && member(value, "id") != nullptr) outcome.kind = Relayed::Kind::Response;

  if (const json::Value* result = member(value, "result")) {
    if (method == "initialize") learn_protocol_version(relay, *result);
    if (is_cacheable_method(method)) {
      if (method == "tools/list" && member(*result, "tools") != nullptr) {
        settle_list_reply(g, method, params, value);
        const std::string reply = json::to_compact(value);
        co_await write_line(out, reply);
        co_return outcome;
      }
      g.list_cache.put(g.session(), method, params, value);
    }
  }
  if (has_method) {
    if (const char* list = list_changed_method(own_method->get_ref<const std::string&>()))
      g.list_cache.invalidate_method(list);
  }
  co_await write_one_line(out, text);
  co_return outcome;
}

Task<void> relay_http_lines(HttpRelay& relay, LineReader& client_lines) {
  Governance& g = *relay.governance;
  ClientOutput& out = *relay.client;
  for (;;) {
    auto line = co_await client_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) co_return;
    // Over the line limit there is nothing to read an id from.
    if (line.status == LineReader::Line::Status::TooLong) continue;

    auto read = read_message(line.text);
    if (!read) {
      co_await answer_unreadable(out, line.text, read.error());
      continue;
    }
    const RpcMessage& msg = *read;
    // Without a method (a response, a batch) the allow-list refuses it.
    const std::string method = msg.method.value_or("");
    const json::Value params = params_of(msg.value);
    auto admitting = admit(g, out, msg, method, params);
    if (!co_await std::move(admitting)) continue;

    const auto headers = routing::RoutingHeaders::from_rpc(method, params);
    auto agreed = routing::check_sendable(headers);
    if (agreed) agreed = routing::validate_agreement(headers.method, headers.name, method, params);
    if (!agreed) {
      const Refusal r{kRefusedCode, "[ZENTU] routing header agreement: " + agreed.error()};
      co_await refuse(out, msg.id, r);
      continue;
    }
    auto forwarding = forward(relay, std::move(line.text), msg, method, params, headers);
    co_await std::move(forwarding);
  }
}

Task<util::Result<void, std::string>> run_streamable_http(std::shared_ptr<Governance> governance,
                                                          const WrapArgs& args) {
  using Outcome = util::Result<void, std::string>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto upstream = http::Client::create(ex);
  if (!upstream) co_return Outcome(util::unexpected(upstream.error()));
  auto out = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, own_copy(STDOUT_FILENO)));
  HttpRelay relay(governance, std::move(out), std::move(*upstream), *args.url);

  // Calls must not pass for a poll period under an engaged switch.
  bool engaged = false;
  co_await poll_kill_switch(*governance, nullptr, engaged);
  spawn_kill_switch_poller(ex, governance, nullptr, engaged);

  LineReader lines(AsyncFd::adopt(ex, own_copy(STDIN_FILENO)));
  co_await relay_http_lines(relay, lines);
  // Nothing is sent upstream at the end: the server's session stays.
  co_return Outcome();
}

}  // namespace zentu::mcp::wrap
