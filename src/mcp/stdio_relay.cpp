#include "mcp/stdio_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "mcp/child.hpp"
#include "mcp/relay.hpp"
#include "mcp/rpc.hpp"
#include "telemetry/log.hpp"

namespace zentu::mcp::wrap {

namespace {

constexpr const char* kTarget = "zentu_proxy::mcp::wrap";

const json::Value kNullId;

// A response of the client to a request of the server: an object with an
// id and a result or an error.
bool is_response(const json::Value& v) {
  return v.is_object() && v.contains("id") && (v.contains("result") || v.contains("error"));
}

}  // namespace

Task<void> relay_client_lines(StdioRelay& relay, LineReader& client_lines) {
  Governance& g = *relay.governance;
  for (;;) {
    auto line = co_await client_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) co_return;
    // Over the line limit there is nothing to read an id from.
    if (line.status == LineReader::Line::Status::TooLong) continue;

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
    } else {
      const std::string& method = *msg.method;
      json::Value params = params_of(msg.value);
      auto admitting = admit(g, *relay.client, msg, method, params);
      if (!co_await std::move(admitting)) continue;
      // Filed before the line goes out, so the reply finds it.
      if (method == "tools/call") {
        if (msg.id && !relay.pending_calls.insert(*msg.id, tool_name_of(params))) {
          Refusal full{kRefusedCode, "[ZENTU] too many tool calls waiting for the server"};
          co_await refuse(*relay.client, msg.id, full);
          continue;
        }
      } else if (is_cacheable_method(method)) {
        if (msg.id && !relay.pending_lists.insert(*msg.id, PendingList{method, std::move(params)})) {
          Refusal full{kRefusedCode, "[ZENTU] too many list requests waiting for the server"};
          co_await refuse(*relay.client, msg.id, full);
          continue;
        }
      }
    }
    // As received, then the line feed, straight to the child.
    if (!co_await relay.child_in->write_all(line.text, "\n")) co_return;
  }
}

Task<void> pump_child_stdout(StdioRelay& relay, LineReader& child_lines) {
  Governance& g = *relay.governance;
  for (;;) {
    auto line = co_await child_lines.next();
    if (line.status == LineReader::Line::Status::End || line.status == LineReader::Line::Status::Error) co_return;
    if (line.status == LineReader::Line::Status::TooLong) {
      ZLOG_WARN(kTarget, "mcp-wrap: a line of the MCP server over the size limit was withheld", {"server", g.server});
      continue;
    }
    auto read = read_message(line.text);
    if (!read) {
      // Withheld: the client could read it otherwise than the wrapper did.
      // The request it answers is not left waiting.
      ZLOG_WARN(kTarget, "mcp-wrap: an unreadable line of the MCP server was withheld", {"server", g.server},
                {"error", read.error()});
      auto id = plain_id(line.text);
      if (!id) continue;
      auto call = relay.pending_calls.match_reply(*id);
      auto list = relay.pending_lists.match_reply(*id);
      const json::Value* answered = call ? &call->id : list ? &list->id : nullptr;
      if (answered != nullptr) {
        const std::string reply = rpc_error(*answered, kRefusedCode, std::string(kWithheldReply) + read.error());
        co_await write_line(*relay.client, reply);
      }
      continue;
    }
    RpcMessage& msg = *read;
    if (msg.method) {
      if (const char* method = list_changed_method(*msg.method)) g.list_cache.invalidate_method(method);
    } else if (msg.id) {
      // Only replies settle pending requests: a request of the server that
      // reuses an id must not take the place of the reply.
      if (auto call = relay.pending_calls.match_reply(*msg.id)) g.scan_tool_output(call->value, line.text);
      if (auto list = relay.pending_lists.match_reply(*msg.id)) {
        settle_list_reply(g, list->value.method, list->value.params, msg.value);
        line.text = json::to_compact(msg.value);
      }
    }
    if (!co_await relay.client->write_line(line.text)) co_return;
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
  relay->child_in = AsyncFd::adopt(ex, child_stdin);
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
                           relay->child_in->cancel();
                         }
                       }(relay, child_out, client_in, child, pump_done));

  {
    LineReader lines(client_in);
    co_await relay_client_lines(*relay, lines);
  }

  // Shutdown: the child sees the end of its input and has 3 seconds.
  relay->child_in->close();
  co_await wait_until([&] { return child->try_reap(); }, kChildExitWait);
  child->signal(SIGKILL);
  // A grandchild may hold the child's output open: the pump is not waited
  // for longer than this.
  if (!co_await wait_until([&] { return *pump_done; }, kPumpWait)) child_out->cancel();
  child->try_reap();
  co_return Fail();
}

}  // namespace zentu::mcp::wrap
