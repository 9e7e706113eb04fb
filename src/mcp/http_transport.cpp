#include "mcp/http_transport.hpp"

#include <unistd.h>

#include <deque>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"
#include "mcp/relay.hpp"
#include "mcp/rpc.hpp"
#include "telemetry/log.hpp"
#include "util/unicode.hpp"

namespace zentu::mcp::wrap {

using flight_recorder::FlightKind;
using json::member;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "zentu_proxy::mcp::wrap";
// After the client's input ends, answers and notifications already on
// their way get this long to be taken by the server.
constexpr auto kPostDrain = std::chrono::seconds(2);
// A server event stream that ends this many times in a row without a
// message is not opened again.
constexpr int kEventStreamAttempts = 3;

// ---- the event-stream decoder ----

bool is_response(const json::Value& v) {
  return v.is_object() && v.contains("id") && (v.contains("result") || v.contains("error"));
}

// The same request in the eyes of a client: the same id, or one it reads
// as the same number.
bool answers(const json::Value& reply_id, const json::Value& request_id) {
  return id_key(reply_id) == id_key(request_id) || reply_key(reply_id) == reply_key(request_id);
}

}  // namespace

void EventStreamDecoder::feed(std::string_view bytes, std::vector<Message>& out) {
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      // The LF of a CRLF whose CR came before.
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto end = bytes.find_first_of("\r\n");
    const std::string_view piece = bytes.substr(0, end);
    line_bytes_ += piece.size();
    if (!too_large_ && !piece.empty()) {
      if (event_bytes_ + line_.size() + piece.size() > max_event_) {
        // The rest of the event is skipped; it ends as one message too large.
        too_large_ = true;
        line_.clear();
        data_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    line_end(out);
  }
}

void EventStreamDecoder::line_end(std::vector<Message>& out) {
  const bool blank = line_bytes_ == 0;
  line_bytes_ = 0;
  if (blank) {
    dispatch(out);
    return;
  }
  if (!too_large_) {
    // Only the data field carries a message; event names, ids, retry times
    // and comments do not.
    const std::string_view line = line_;
    std::string_view value;
    bool data = line == "data";
    if (line.starts_with("data:")) {
      value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data = true;
    }
    if (data) {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    }
    event_bytes_ += line.size();
  }
  line_.clear();
}

void EventStreamDecoder::dispatch(std::vector<Message>& out) {
  if (too_large_) {
    out.push_back(Message{std::string(), true});
  } else if (has_data_) {
    const std::string_view message = util::unicode::trim(data_);
    if (!message.empty()) out.push_back(Message{std::string(message), false});
  }
  data_.clear();
  event_bytes_ = 0;
  has_data_ = false;
  too_large_ = false;
}

void EventStreamDecoder::finish(std::vector<Message>& out) {
  if (line_bytes_ > 0) line_end(out);
  dispatch(out);
}

std::vector<std::string> event_stream_messages(std::string_view body) {
  EventStreamDecoder decoder;
  std::vector<EventStreamDecoder::Message> messages;
  decoder.feed(body, messages);
  decoder.finish(messages);
  std::vector<std::string> out;
  for (auto& m : messages) out.push_back(std::move(m.text));
  return out;
}

namespace {

// ---- waiting on one thread ----

// Wakes every task that waits on it. All users run on the relay's one
// thread, so a waiter checks its condition and waits with no gap between.
class Signal {
 public:
  explicit Signal(const http::Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  Task<void> wait() { (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// One request in turn: whether its reply head has come (or it failed), and
// whether the client cancelled it (its reply is then no longer read).
struct Exchange {
  Exchange(const http::Executor& ex, std::optional<json::Value> request_id) : id(std::move(request_id)), cancel(ex) {}
  std::optional<json::Value> id;
  bool settled = false;
  bool cancelled = false;
  Signal cancel;  // fired once, when cancelled
};

struct LaneItem {
  std::string line;
  RpcMessage msg;
  std::shared_ptr<Exchange> exchange;
  std::uint64_t seq = 0;  // the place of its line among the client's lines
  // Why the line could not be read: it is answered in its turn.
  std::optional<std::string> unreadable;
};

// The requests in turn, and what goes beside them.
struct Lane {
  explicit Lane(const http::Executor& ex) : wake(ex) {}
  std::deque<LaneItem> queue;
  bool closed = false;  // the client's input has ended
  bool worker_done = false;
  // The request being sent or read; none between requests.
  std::shared_ptr<Exchange> current;
  // The request a notification read now must not overtake: the one on its
  // way, else the next in turn.
  std::shared_ptr<Exchange> ahead() const {
    if (current) return current;
    return queue.empty() ? nullptr : queue.front().exchange;
  }
  // The request waiting or on its way that the client cancels with `id`.
  Exchange* find(const json::Value& id) const {
    if (current && current->id && answers(id, *current->id)) return current.get();
    for (const auto& item : queue)
      if (item.exchange->id && answers(id, *item.exchange->id)) return item.exchange.get();
    return nullptr;
  }
  // The places of the notifications POSTed beside the requests whose reply
  // head has not come: a request read after one waits for it, as it would
  // have in turn.
  std::set<std::uint64_t> notifications_unsettled;
  bool notification_before(std::uint64_t seq) const {
    return !notifications_unsettled.empty() && *notifications_unsettled.begin() < seq;
  }
  std::size_t posts_running = 0;
  Signal wake;  // any of the above changed
};

// ---- writing to the client ----

// A server message written as it came, kept to one line: a line break in
// JSON text is white space between tokens (strings hold none raw).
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

// A header value the wrapper may keep and send again.
std::optional<std::string_view> plain_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && http::is_plain_value(*v)) return v;
  return std::nullopt;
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

// ---- one reply ----

// What a reply is read for: the request it must answer (none for the POST
// of a notification or of a client's answer, and for the server's own
// stream), and what came of it.
struct Awaiting {
  Awaiting() = default;
  Awaiting(std::optional<json::Value> i, std::string m, json::Value p)
      : id(std::move(i)), method(std::move(m)), params(std::move(p)) {}
  std::optional<json::Value> id;
  std::string method;
  json::Value params;
  bool answered = false;
  // Why a message of the reply could not be read (the first one).
  std::optional<std::string> unreadable;
};

// A server message that does not reach the client: logged, and recorded as
// a decision.
void withhold(HttpRelay& relay, const Awaiting& a, std::string_view why) {
  Governance& g = *relay.governance;
  ZLOG_WARN(kTarget, "mcp-wrap: a message of the MCP server was withheld", {"server", g.server},
            {"reason", std::string(why)});
  const std::string tool = a.method == "tools/call" ? tool_name_of(a.params) : "";
  g.event(FlightKind::ToolDenied, tool, "message of the MCP server withheld: " + std::string(why), true);
}

std::string id_text(const json::Value& id) { return json::to_compact(id); }

// One message of a reply (or of the server's stream) on its way to the
// client. A request of the server is filed for the client's answer; a
// response reaches the client only when it is the first to answer the
// request the reply is for; a list reply passes the cache and, for
// tools/list, the tool-list processing (the client then gets compact JSON);
// an initialize result sets the protocol version; a list-changed notice
// empties the cache of its list. Everything else that is relayed is written
// as it came, on one line; what cannot be read is withheld, since the client
// could read it otherwise than the wrapper did.
Task<void> relay_server_message(HttpRelay& relay, Awaiting& a, std::string_view text) {
  Governance& g = *relay.governance;
  ClientOutput& out = *relay.client;
  if (a.method == "tools/call") g.scan_tool_output(tool_name_of(a.params), text);
  auto read = read_message(text);
  if (!read) {
    if (!a.unreadable) a.unreadable = read.error();
    withhold(relay, a, "unreadable: " + read.error());
    co_return;
  }
  RpcMessage& msg = *read;
  if (msg.method) {
    if (msg.id) {
      // At the bound the oldest request of the server leaves the table; its
      // own time limit ends it on the server's side.
      if (relay.server_requests.insert(*msg.id, ServerRequest{}))
        ZLOG_WARN(kTarget, "mcp-wrap: too many requests of the server waiting for the client; the oldest was dropped",
                  {"server", g.server});
    } else if (const char* list = list_changed_method(*msg.method)) {
      g.list_cache.invalidate_method(list);
    }
    co_await write_one_line(out, text);
    co_return;
  }
  if (!msg.id || !is_response(msg.value)) {
    withhold(relay, a, "neither a request, a notification nor a response");
    co_return;
  }
  if (!a.id || a.answered || !answers(*msg.id, *a.id)) {
    withhold(relay, a, "a response with id " + id_text(*msg.id) + " that answers no request waiting for it");
    co_return;
  }
  a.answered = true;
  json::Value& value = msg.value;
  if (const json::Value* result = member(value, "result")) {
    if (a.method == "initialize") learn_protocol_version(relay, *result);
    if (is_cacheable_method(a.method)) {
      if (a.method == "tools/list" && member(*result, "tools") != nullptr) {
        settle_list_reply(g, a.method, a.params, value);
        const std::string reply = json::to_compact(value);
        co_await write_line(out, reply);
        co_return;
      }
      g.list_cache.put(g.session(), a.method, a.params, value);
    }
  }
  co_await write_one_line(out, text);
}

struct ReplyRead {
  bool blank = true;                      // nothing but white space came
  std::optional<std::string> read_error;  // the body could not be read to its end
};

// The next chunk of a body, unless the request is cancelled first (the
// read is then abandoned and the connection closed).
struct Next {
  std::optional<http::StreamChunk> chunk;
  bool cancelled = false;
};
Task<Next> next_chunk(http::BodyStream& body, Exchange* exchange) {
  Next next;
  if (exchange == nullptr) {
    auto chunk = co_await body.next();
    next.chunk = std::move(chunk);
    co_return next;
  }
  if (exchange->cancelled) {
    next.cancelled = true;
    co_return next;
  }
  auto reading = body.next();
  auto cancelling = exchange->cancel.wait();
  auto raced = co_await (std::move(reading) || std::move(cancelling));
  if (raced.index() == 0) next.chunk = std::move(std::get<0>(raced));
  else next.cancelled = true;
  co_return next;
}

// Reads a reply body message by message, each relayed as it completes (a
// JSON body is one message); stops (and drops the rest, closing the
// connection) once the request it answers has been answered or cancelled.
Task<ReplyRead> read_reply(HttpRelay& relay, Awaiting& a, http::BodyStream& body, bool event_stream,
                           Exchange* exchange) {
  ReplyRead outcome;
  EventStreamDecoder decoder;
  std::vector<EventStreamDecoder::Message> messages;
  std::string whole;  // a JSON body
  std::size_t total = 0;
  for (;;) {
    auto reading = next_chunk(body, exchange);
    auto next = co_await std::move(reading);
    if (next.cancelled) co_return outcome;
    auto& chunk = next.chunk;
    if (!chunk) {
      if (event_stream) decoder.finish(messages);
      else if (!util::unicode::is_blank(whole)) messages.push_back({std::move(whole), false});
    } else if (!chunk->has_value()) {
      outcome.read_error = chunk->error().message;
    } else {
      const std::string& bytes = chunk->value();
      total += bytes.size();
      if (total > kMaxReplyBody) {
        outcome.read_error = "length limit exceeded";
      } else {
        if (outcome.blank && !util::unicode::is_blank(bytes)) outcome.blank = false;
        if (event_stream) decoder.feed(bytes, messages);
        else whole += bytes;
      }
    }
    for (auto& m : messages) {
      if (m.too_large) {
        const std::string why = "message over " + std::to_string(kMaxEvent) + " bytes";
        if (!a.unreadable) a.unreadable = why;
        withhold(relay, a, why);
      } else {
        co_await relay_server_message(relay, a, m.text);
      }
      if (a.answered) co_return outcome;
    }
    messages.clear();
    if (!chunk || outcome.read_error) co_return outcome;
  }
}

// The one answer of a request whose reply answered it not. An error status
// is named; a reply of success that held something unreadable says what.
Task<void> answer_unanswered(HttpRelay& relay, const Awaiting& a, std::uint16_t status, const ReplyRead& read) {
  if (!a.id || a.answered) co_return;
  const std::string http_status = "HTTP status " + std::to_string(status);
  Refusal r{kUnreachableCode, "[ZENTU] upstream MCP unreachable: "};
  if (read.read_error) r.message += "reply body not read: " + *read.read_error;
  else if (read.blank) r.message += http_status + " with an empty body";
  else if (a.unreadable && status < 300) r = Refusal{kRefusedCode, std::string(kWithheldReply) + *a.unreadable};
  else r.message += http_status + " without a reply to the request";
  co_await refuse(*relay.client, a.id, r);
}

Task<void> open_event_stream(std::shared_ptr<HttpRelay> relay);

// One POST and its reply. `headers`: the routing headers (none for a
// client's answer, which has no method).
Task<void> post(std::shared_ptr<HttpRelay> relay, std::string body, Awaiting a,
                std::optional<routing::RoutingHeaders> headers, Exchange* exchange, Lane* lane,
                std::optional<std::uint64_t> notification_seq) {
  HttpRelay& r = *relay;
  http::ClientRequest request;
  request.method = "POST";
  request.url = r.url;
  request.headers.reserve(6);
  request.headers.add("content-type", "application/json");
  request.headers.add("accept", "application/json, text/event-stream");
  request.headers.add("MCP-Protocol-Version", r.protocol_version);
  if (headers) {
    request.headers.add("Mcp-Method", headers->method);
    if (headers->name) request.headers.add("Mcp-Name", *headers->name);
  }
  if (!r.session_id.empty()) request.headers.add("mcp-session-id", r.session_id);
  request.body = std::move(body);
  request.header_timeout = kUpstreamLimit;
  request.idle_timeout = kUpstreamLimit;

  auto sending = r.upstream.send(std::move(request));
  auto sent = co_await std::move(sending);
  auto settle = [&] {
    // The session and its protocol version come with the initialize result:
    // what follows initialize waits for the whole of it.
    if (exchange && a.method != "initialize") exchange->settled = true;
    if (notification_seq) lane->notifications_unsettled.erase(*notification_seq);
    lane->wake.notify();
  };
  if (!sent) {
    settle();
    const std::string why = sent.error().to_string();
    if (a.id) co_await answer_unreachable(*r.client, a.id, why);
    else
      ZLOG_WARN(kTarget, "mcp-wrap: a message could not be sent to the MCP server", {"server", r.governance->server},
                {"error", why});
    co_return;
  }
  if (auto session = plain_header(sent->headers, "mcp-session-id"); session && !session->empty())
    r.session_id = std::string(*session);
  settle();
  const std::string_view content_type = plain_header(sent->headers, "content-type").value_or("");
  const bool event_stream = content_type.find("text/event-stream") != std::string_view::npos;
  const std::uint16_t status = sent->status;
  // Once the session is initialised, the server may speak outside replies.
  if (a.method == "notifications/initialized" && status < 300 && !r.event_stream_opened && r.running) {
    r.event_stream_opened = true;
    auto ex = co_await boost::asio::this_coro::executor;
    http::spawn_detached(ex, open_event_stream(relay));
  }
  ReplyRead read;
  if (sent->body) {
    auto reading = read_reply(r, a, *sent->body, event_stream, exchange);
    read = co_await std::move(reading);
  }
  // The rest of a stream that answered is not read.
  sent->body.reset();
  // A cancelled request is not answered.
  if (exchange && exchange->cancelled) co_return;
  if (read.read_error && !a.id)
    ZLOG_WARN(kTarget, "mcp-wrap: a reply of the MCP server could not be read", {"server", r.governance->server},
              {"error", *read.read_error});
  co_await answer_unanswered(r, a, status, read);
}

// The server's own event stream: its requests and notifications outside
// any reply. Opened again after it ends, until the server refuses it or it
// keeps ending without a message.
Task<void> open_event_stream(std::shared_ptr<HttpRelay> relay) {
  HttpRelay& r = *relay;
  int empty_in_a_row = 0;
  while (r.running && empty_in_a_row < kEventStreamAttempts) {
    http::ClientRequest request;
    request.method = "GET";
    request.url = r.url;
    request.headers.add("accept", "text/event-stream");
    request.headers.add("MCP-Protocol-Version", r.protocol_version);
    if (!r.session_id.empty()) request.headers.add("mcp-session-id", r.session_id);
    request.header_timeout = kUpstreamLimit;
    auto sending = r.upstream.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
    const std::string_view content_type = plain_header(sent->headers, "content-type").value_or("");
    // A server without a stream of its own says so (405) or answers
    // something else.
    if (sent->status >= 300 || content_type.find("text/event-stream") == std::string_view::npos) co_return;
    Awaiting none;
    ReplyRead read;
    if (sent->body) {
      auto reading = read_reply(r, none, *sent->body, true, nullptr);
      read = co_await std::move(reading);
    }
    sent->body.reset();
    empty_in_a_row = read.blank ? empty_in_a_row + 1 : 0;
    if (!r.running) co_return;
    co_await http::sleep_for(kEventStreamRetry);
  }
}

// The gates in front of the server for a client message with a method:
// true when it may be POSTed with `headers`; otherwise it has been answered
// (a refusal, a cache hit) or dropped.
Task<bool> admit_to_post(HttpRelay& relay, const RpcMessage& msg, const std::string& method, const json::Value& params,
                         routing::RoutingHeaders& headers) {
  Governance& g = *relay.governance;
  ClientOutput& out = *relay.client;
  auto admitting = admit(g, out, msg, method, params);
  if (!co_await std::move(admitting)) co_return false;
  headers = routing::RoutingHeaders::from_rpc(method, params);
  auto agreed = routing::check_sendable(headers);
  if (agreed) agreed = routing::validate_agreement(headers.method, headers.name, method, params);
  if (!agreed) {
    const Refusal r{kRefusedCode, "[ZENTU] routing header agreement: " + agreed.error()};
    co_await refuse(out, msg.id, r);
    co_return false;
  }
  co_return true;
}

// The requests, in turn.
Task<void> run_lane(std::shared_ptr<HttpRelay> relay, std::shared_ptr<Lane> lane) {
  for (;;) {
    while (lane->queue.empty() && !lane->closed) co_await lane->wake.wait();
    if (lane->queue.empty()) break;
    LaneItem item = std::move(lane->queue.front());
    lane->queue.pop_front();
    if (item.unreadable) {
      co_await answer_unreadable(*relay->client, item.line, *item.unreadable);
      item.exchange->settled = true;
      continue;
    }
    // Cancelled before it was sent: the server never hears of it.
    if (item.exchange->cancelled) {
      item.exchange->settled = true;
      lane->wake.notify();
      continue;
    }
    const std::string method = item.msg.method.value_or("");
    Awaiting a{item.msg.id, method, params_of(item.msg.value)};
    lane->current = item.exchange;
    routing::RoutingHeaders headers;
    auto admitting = admit_to_post(*relay, item.msg, method, a.params, headers);
    if (co_await std::move(admitting)) {
      // A notification sent beside the requests before this one goes first.
      while (lane->notification_before(item.seq)) co_await lane->wake.wait();
      auto posting =
          post(relay, std::move(item.line), std::move(a), headers, item.exchange.get(), lane.get(), std::nullopt);
      co_await std::move(posting);
    }
    item.exchange->settled = true;
    lane->current = nullptr;
    lane->wake.notify();
  }
  lane->worker_done = true;
  lane->wake.notify();
}

// A POST beside the requests (a notification, a client's answer): after the
// reply head of the request on its way when it was read, so that it never
// overtakes the request it follows.
Task<void> post_beside(std::shared_ptr<HttpRelay> relay, std::shared_ptr<Lane> lane, std::string body, Awaiting a,
                       std::optional<routing::RoutingHeaders> headers, std::shared_ptr<Exchange> after,
                       std::optional<std::uint64_t> notification_seq) {
  while (after && !after->settled) co_await lane->wake.wait();
  auto posting = post(relay, std::move(body), std::move(a), headers, nullptr, lane.get(), notification_seq);
  co_await std::move(posting);
  --lane->posts_running;
  lane->wake.notify();
}

// The client's answer to a request of the server: sent at once when it
// answers one that waits, once; withheld otherwise.
Task<void> pass_client_answer(std::shared_ptr<HttpRelay> relay, std::shared_ptr<Lane> lane, std::string line,
                              const RpcMessage& msg) {
  Governance& g = *relay->governance;
  std::optional<std::string> why;
  if (g.kill_switch.load()) why = "the kill switch is engaged";
  else if (!relay->server_requests.settle(*msg.id))
    why = "a response with id " + id_text(*msg.id) + " that answers no request of the server";
  if (why) {
    ZLOG_WARN(kTarget, "mcp-wrap: a message of the client was withheld", {"server", g.server}, {"reason", *why});
    g.event(FlightKind::ToolDenied, "", "message of the client withheld: " + *why, true);
    co_return;
  }
  ++lane->posts_running;
  auto ex = co_await boost::asio::this_coro::executor;
  http::spawn_detached(ex, post_beside(relay, lane, std::move(line), Awaiting{}, std::nullopt, nullptr, std::nullopt));
}

}  // namespace

Task<void> relay_http_lines(std::shared_ptr<HttpRelay> relay, LineReader& client_lines) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto lane = std::make_shared<Lane>(ex);
  http::spawn_detached(ex, run_lane(relay, lane));
  for (std::uint64_t seq = 0;; ++seq) {
    auto line = co_await client_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) break;
    // Over the line limit the line is not read, but a request whose id could
    // be found is still answered.
    if (line.status == LineReader::Line::Status::TooLong) {
      if (line.id) {
        const std::string reply = rpc_error(*line.id, kParseErrorCode, "[ZENTU] parse error: " + line_too_long());
        co_await write_line(*relay->client, reply);
      }
      continue;
    }

    auto read = read_message(line.text);
    if (!read) {
      auto exchange = std::make_shared<Exchange>(ex, std::nullopt);
      lane->queue.push_back(LaneItem{std::move(line.text), RpcMessage{}, std::move(exchange), seq, read.error()});
      lane->wake.notify();
      continue;
    }
    RpcMessage& msg = *read;
    if (!msg.method && msg.id && is_response(msg.value)) {
      auto passing = pass_client_answer(relay, lane, std::move(line.text), msg);
      co_await std::move(passing);
      continue;
    }
    // The client gives up on a request: its reply is no longer waited for.
    if (msg.method == "notifications/cancelled") {
      const json::Value params = params_of(msg.value);
      const json::Value* id = member(params, "requestId");
      Exchange* cancelled = id != nullptr ? lane->find(*id) : nullptr;
      if (cancelled != nullptr && !cancelled->cancelled) {
        cancelled->cancelled = true;
        cancelled->cancel.notify();
      }
    }
    // A notification while requests are on their way goes beside them.
    const bool busy = lane->current != nullptr || !lane->queue.empty();
    if (msg.method && !msg.id && busy) {
      const std::string method = *msg.method;
      Awaiting a{std::nullopt, method, params_of(msg.value)};
      routing::RoutingHeaders headers;
      auto admitting = admit_to_post(*relay, msg, method, a.params, headers);
      if (!co_await std::move(admitting)) continue;
      lane->notifications_unsettled.insert(seq);
      ++lane->posts_running;
      http::spawn_detached(ex, post_beside(relay, lane, std::move(line.text), std::move(a), std::move(headers),
                                           lane->ahead(), seq));
      continue;
    }
    auto exchange = std::make_shared<Exchange>(ex, msg.id);
    lane->queue.push_back(LaneItem{std::move(line.text), std::move(msg), std::move(exchange), seq, std::nullopt});
    lane->wake.notify();
  }
  // Every request read is answered before the transport ends.
  lane->closed = true;
  lane->wake.notify();
  while (!lane->worker_done) co_await lane->wake.wait();
  relay->running = false;
  const auto drain_until = std::chrono::steady_clock::now() + kPostDrain;
  while (lane->posts_running > 0 && std::chrono::steady_clock::now() < drain_until)
    co_await http::sleep_for(std::chrono::milliseconds(10));
}

Task<util::Result<void, std::string>> run_streamable_http(std::shared_ptr<Governance> governance,
                                                          const WrapArgs& args) {
  using Outcome = util::Result<void, std::string>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto upstream = http::Client::create(ex);
  if (!upstream) co_return Outcome(util::unexpected(upstream.error()));
  auto out = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, own_copy(STDOUT_FILENO)));
  auto relay = std::make_shared<HttpRelay>(governance, std::move(out), std::move(*upstream), *args.url);

  // Calls must not pass for a poll period under an engaged switch.
  bool engaged = false;
  co_await poll_kill_switch(*governance, nullptr, engaged);
  spawn_kill_switch_poller(ex, governance, nullptr, engaged);

  LineReader lines(AsyncFd::adopt(ex, own_copy(STDIN_FILENO)));
  auto relaying = relay_http_lines(relay, lines);
  co_await std::move(relaying);
  // Nothing is sent upstream at the end: the server's session stays.
  co_return Outcome();
}

}  // namespace zentu::mcp::wrap
