#pragma once
// The stdio transport: the relay loop over the client's lines and the pump
// over the child's, sharing the governance state, the requests waiting in
// each direction and the two outputs.

#include <memory>
#include <string>

#include "mcp/pending.hpp"
#include "mcp/stdio.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

// A request of the client forwarded to the server.
struct ClientRequest {
  std::string method;
  json::Value params;  // list requests only (what the cache files them by)
  std::string tool;    // tools/call only
};

struct StdioRelay : std::enable_shared_from_this<StdioRelay> {
  explicit StdioRelay(std::size_t pending_capacity = PendingRequests<ClientRequest>::kDefaultCapacity)
      : client_requests(pending_capacity), server_requests(pending_capacity) {}

  std::shared_ptr<Governance> governance;
  // Whole lines to the child, one writer at a time (the relay loop, calls
  // that waited for an approval, the pump's answers to the server).
  std::shared_ptr<ClientOutput> child_in;
  std::shared_ptr<ClientOutput> client;
  // The client's requests forwarded to the server, and the server's
  // requests relayed to the client: a response passes only when it settles
  // one of these.
  PendingRequests<ClientRequest> client_requests;
  PendingRequests<std::string> server_requests;  // id → method
};

// Reads the client's lines until its input ends, it cannot be read, or a
// line cannot be written to the child. Refusals, cache hits and replies to
// unreadable lines are answered here; everything allowed goes to the child.
// A tools/call that waits for an approval does so in a task of its own.
Task<void> relay_client_lines(StdioRelay& relay, LineReader& client_lines);

// Writes the child's lines to the client until its output ends or the
// client cannot be written to: list replies pass the list cache (and
// tools/list replies their processing), tool results the secret scan. A
// response that settles no waiting request, and a line that does not
// parse, is withheld; a waiting request it answers gets an error instead.
// When the child's output ends, every request still waiting is answered.
Task<void> pump_child_stdout(StdioRelay& relay, LineReader& child_lines);

}  // namespace zentu::mcp::wrap
