#include "mcp/stdio_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp/child.hpp"
#include "mcp/relay.hpp"
#include "mcp/rpc.hpp"
#include "telemetry/log.hpp"

namespace zentu::mcp::wrap {

namespace {

constexpr const char* kTarget = "zentu_proxy::mcp::wrap";

const json::Value kNullId;

// A response: an object with an id and a result or an error.
bool is_response(const json::Value& v) {
  return v.is_object() && v.contains("id") && (v.contains("result") || v.contains("error"));
}

// The `requestId` of a notifications/cancelled.
const json::Value* cancelled_request(const json::Value& message) {
  const json::Value* params = json::member(message, "params");
  return params != nullptr ? json::member(*params, "requestId") : nullptr;
}

// Answers the client's request that left the table to make room.
Task<void> answer_evicted(ClientOutput& client, std::optional<PendingRequests<ClientRequest>::Evicted> evicted) {
  if (!evicted || evicted->cancelled) co_return;
  const std::string reply =
      rpc_error(evicted->id, kRefusedCode, "[ZENTU] request dropped: too many requests waiting for the MCP server");
  co_await write_line(client, reply);
}

// Files the request (when it has an id) and writes it to the child. False
// when the child cannot be written to: the request is then answered here.
Task<bool> forward_request(StdioRelay& relay, const std::optional<json::Value>& id, ClientRequest request,
                           std::string_view line) {
  if (id) {
    auto answering = answer_evicted(*relay.client, relay.client_requests.insert(*id, std::move(request)));
    co_await std::move(answering);
  }
  if (co_await relay.child_in->write_line(line)) co_return true;
  if (id && relay.client_requests.settle(*id)) {
    const std::string reply = rpc_error(*id, kUnreachableCode, "[ZENTU] the MCP server no longer reads its input");
    co_await write_line(*relay.client, reply);
  }
  co_return false;
}

// A tools/call waiting for its approval, beside the relay loop: refused, or
// forwarded once granted.
Task<void> forward_when_approved(std::shared_ptr<StdioRelay> relay, std::optional<json::Value> id,
                                 ApprovalQuestion question, ClientRequest request, std::string line) {
  auto asking = relay->governance->ask_approval(std::move(question));
  auto refused = co_await std::move(asking);
  if (refused) {
    co_await refuse(*relay->client, id, *refused);
    co_return;
  }
  // A failed write is seen by the relay loop at its next line.
  auto forwarding = forward_request(*relay, id, std::move(request), line);
  (void)co_await std::move(forwarding);
}

}  // namespace

Task<void> relay_client_lines(StdioRelay& relay, LineReader& client_lines) {
  Governance& g = *relay.governance;
  for (;;) {
    auto line = co_await client_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) co_return;
    if (line.status == LineReader::Line::Status::TooLong) {
      if (line.id) {
        const std::string reply = rpc_error(*line.id, kParseErrorCode, "[ZENTU] parse error: " + line_too_long());
        co_await write_line(*relay.client, reply);
      }
      continue;
    }

    auto read = read_message(line.text);
    if (!read) {
      co_await answer_unreadable(*relay.client, line.text, read.error());
      continue;
    }
    RpcMessage& msg = *read;

    if (!msg.method) {
      if (!is_response(msg.value)) {
        const std::string reply = rpc_error(kNullId, kRefusedCode,
                                            "[ZENTU] only single JSON-RPC requests, notifications and responses are "
                                            "relayed");
        co_await write_line(*relay.client, reply);
        continue;
      }
      // The client's answer to a request of the server: once, and only to
      // a request the server made.
      if (!relay.server_requests.settle(*msg.id)) {
        g.withheld_response("client", *msg.id);
        continue;
      }
      if (!co_await relay.child_in->write_line(line.text)) co_return;
      continue;
    }

    const std::string& method = *msg.method;
    json::Value params = params_of(msg.value);
    std::optional<ApprovalQuestion> approval;
    auto admitting = admit(g, *relay.client, msg, method, params, &approval);
    if (!co_await std::move(admitting)) continue;
    if (method == "notifications/cancelled") {
      // The server need not answer it now: its entry leaves after a grace.
      if (const json::Value* id = cancelled_request(msg.value)) relay.client_requests.cancel(*id);
    }
    ClientRequest request{method, nullptr, {}};
    if (method == "tools/call") request.tool = tool_name_of(params);
    else if (is_cacheable_method(method)) request.params = std::move(params);
    if (approval) {
      // Named first: GCC 12 can destroy a temporary of a full-expression
      // holding a co_await twice.
      const auto ex = co_await boost::asio::this_coro::executor;
      http::spawn_detached(ex, forward_when_approved(relay.shared_from_this(), std::move(msg.id), std::move(*approval),
                                                     std::move(request), std::move(line.text)));
      continue;
    }
    // Filed before the line goes out, so the reply finds it.
    auto forwarding = forward_request(relay, msg.id, std::move(request), line.text);
    if (!co_await std::move(forwarding)) co_return;
  }
}

namespace {

// The server's request or notification on its way to the client.
void note_server_message(StdioRelay& relay, const RpcMessage& msg, std::optional<json::Value>& answer_server) {
  Governance& g = *relay.governance;
  if (const char* method = list_changed_method(*msg.method)) g.list_cache.invalidate_method(method);
  if (*msg.method == "notifications/cancelled") {
    if (const json::Value* id = cancelled_request(msg.value)) relay.server_requests.cancel(*id);
  }
  if (!msg.id) return;
  auto evicted = relay.server_requests.insert(*msg.id, *msg.method);
  if (evicted && !evicted->cancelled) answer_server = std::move(evicted->id);
}

}  // namespace

Task<void> pump_child_stdout(StdioRelay& relay, LineReader& child_lines) {
  Governance& g = *relay.governance;
  for (;;) {
    auto line = co_await child_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) break;
    std::optional<json::Value> unreadable_id;
    std::string why;
    if (line.status == LineReader::Line::Status::TooLong) {
      ZLOG_WARN(kTarget, "mcp-wrap: a line of the MCP server over the size limit was withheld", {"server", g.server});
      unreadable_id = std::move(line.id);
      why = line_too_long();
    } else if (auto read = read_message(line.text); !read) {
      // Withheld: the client could read it otherwise than the wrapper did.
      ZLOG_WARN(kTarget, "mcp-wrap: an unreadable line of the MCP server was withheld", {"server", g.server},
                {"error", read.error()});
      unreadable_id = plain_id(line.text);
      why = read.error();
    } else {
      RpcMessage& msg = *read;
      if (msg.method) {
        std::optional<json::Value> answer_server;
        note_server_message(relay, msg, answer_server);
        if (answer_server) {
          const std::string reply = rpc_error(*answer_server, kRefusedCode,
                                              "[ZENTU] request dropped: too many requests waiting for the client");
          (void)co_await relay.child_in->write_line(reply);
        }
      } else if (!is_response(msg.value)) {
        // Neither a request, a notification nor a response: a batch, a
        // value. Nothing a client asked for.
        ZLOG_WARN(kTarget, "mcp-wrap: a line of the MCP server that is no message was withheld", {"server", g.server});
        continue;
      } else {
        // A response reaches the client only when it settles a request of
        // the client, once: the checks of that request's reply run on it.
        auto request = relay.client_requests.settle(*msg.id);
        if (!request) {
          g.withheld_response("server", *msg.id);
          continue;
        }
        if (request->value.method == "tools/call") g.scan_tool_output(request->value.tool, line.text);
        else if (is_cacheable_method(request->value.method)) {
          settle_list_reply(g, request->value.method, request->value.params, msg.value);
          line.text = json::to_compact(msg.value);
        }
      }
      if (!co_await relay.client->write_line(line.text)) co_return;
      continue;
    }
    // The request an unreadable line answers is not left waiting.
    if (!unreadable_id) continue;
    if (auto request = relay.client_requests.settle(*unreadable_id)) {
      const std::string reply = rpc_error(request->id, kRefusedCode, std::string(kWithheldReply) + why);
      co_await write_line(*relay.client, reply);
    }
  }
  // The server's output has ended: nothing it was asked will be answered.
  for (auto& waiting : relay.client_requests.take_all()) {
    if (waiting.cancelled) continue;
    const std::string reply = rpc_error(waiting.id, kUnreachableCode, "[ZENTU] the MCP server ended before answering");
    co_await write_line(*relay.client, reply);
  }
}

namespace {

constexpr auto kChildExitWait = std::chrono::seconds(3);
constexpr auto kPumpWait = std::chrono::seconds(2);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr auto kExitGrace = std::chrono::milliseconds(200);

// Waits up to `limit` for `done`; true when it came.
template <typename F>
Task<bool> wait_until(F done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await http::sleep_for(kPollStep);
  }
  co_return true;
}

}  // namespace

Task<util::Result<void, std::string>> run_stdio(std::shared_ptr<Governance> governance, const WrapArgs& args) {
  using Fail = util::Result<void, std::string>;
  if (args.command.empty())
    co_return Fail(util::unexpected(std::string("mcp-wrap: no child command given (use `-- <command> [args…]`)")));
  auto spawned = ChildProcess::spawn(args.command);
  if (!spawned)
    co_return Fail(util::unexpected("mcp-wrap: failed to spawn '" + args.command.front() + "': " + spawned.error()));
  std::shared_ptr<ChildProcess> child = std::move(*spawned);
  const int child_stdin = child->take_stdin();
  if (child_stdin < 0) co_return Fail(util::unexpected(std::string("child stdin unavailable")));
  const int child_stdout = child->take_stdout();
  if (child_stdout < 0) {
    ::close(child_stdin);
    co_return Fail(util::unexpected(std::string("child stdout unavailable")));
  }

  auto ex = co_await boost::asio::this_coro::executor;
  auto relay = std::make_shared<StdioRelay>();
  relay->governance = governance;
  relay->child_in = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, child_stdin));
  auto child_out = AsyncFd::adopt(ex, child_stdout);
  auto client_in = AsyncFd::adopt(ex, own_copy(STDIN_FILENO));
  relay->client = std::make_shared<ClientOutput>(AsyncFd::adopt(ex, own_copy(STDOUT_FILENO)));

  // Calls must not pass for a poll period under an engaged switch.
  bool engaged = false;
  co_await poll_kill_switch(*governance, child.get(), engaged);
  spawn_kill_switch_poller(ex, governance, child, engaged);

  // The pump; when it ends while the child still runs, nobody would read
  // the child's output again, so the relay ends too.
  auto pump_done = std::make_shared<bool>(false);
  http::spawn_detached(ex,
                       [](std::shared_ptr<StdioRelay> relay, std::shared_ptr<AsyncFd> child_out,
                          std::shared_ptr<AsyncFd> client_in, std::shared_ptr<ChildProcess> child,
                          std::shared_ptr<bool> done) -> Task<void> {
                         LineReader lines(child_out);
                         co_await pump_child_stdout(*relay, lines);
                         *done = true;
                         // A child that exits closes its output a moment before it can be
                         // waited for; one that is still running after that ends the relay.
                         if (!co_await wait_until([&] { return !child->running(); }, kExitGrace)) {
                           client_in->cancel();
                           relay->child_in->fd().cancel();
                         }
                       }(relay, child_out, client_in, child, pump_done));

  // Asked to stop, the wrapper stops its server first: the server's group
  // no longer hears the terminal, so it would outlive the wrapper.
  auto stop_signals = std::make_shared<boost::asio::signal_set>(ex, SIGTERM, SIGINT, SIGHUP);
  stop_signals->async_wait([child, client_in](const boost::system::error_code& ec, int) {
    if (ec) return;
    child->signal_group(SIGTERM);
    client_in->cancel();
  });

  {
    LineReader lines(client_in);
    co_await relay_client_lines(*relay, lines);
  }

  // Shutdown: the child sees the end of its input and has 3 seconds; then
  // its whole process group is stopped, whether or not it has exited (it
  // is reaped only after, so the group's id still names it).
  relay->child_in->fd().close();
  co_await wait_until([&] { return !child->running(); }, kChildExitWait);
  child->signal_group(SIGKILL);
  child->signal(SIGKILL);
  // A grandchild may hold the child's output open: the pump is not waited
  // for longer than this.
  if (!co_await wait_until([&] { return *pump_done; }, kPumpWait)) child_out->cancel();
  boost::system::error_code ignored;
  stop_signals->cancel(ignored);
  stop_signals->clear(ignored);
  co_await wait_until([&] { return child->try_reap(); }, kPumpWait);
  co_return Fail();
}

}  // namespace zentu::mcp::wrap
