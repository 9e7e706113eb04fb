#pragma once
// The stdio transport: the relay loop over the client's lines and the pump
// over the child's, sharing the governance state, the pending requests and
// the client output.

#include <memory>
#include <string>

#include "mcp/pending.hpp"
#include "mcp/stdio.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

// A forwarded list request that missed the cache.
struct PendingList {
  std::string method;
  json::Value params;  // null without params
};

struct StdioRelay {
  explicit StdioRelay(std::size_t pending_capacity = PendingRequests<PendingList>::kDefaultCapacity)
      : pending_calls(pending_capacity), pending_lists(pending_capacity) {}

  std::shared_ptr<Governance> governance;
  std::shared_ptr<AsyncFd> child_in;  // written by the relay loop only
  std::shared_ptr<ClientOutput> client;
  PendingRequests<std::string> pending_calls;  // id → tool name
  PendingRequests<PendingList> pending_lists;
};

// Reads the client's lines until its input ends, it cannot be read, or a
// line cannot be written to the child. Refusals, cache hits and replies to
// unreadable lines are answered here; everything allowed goes to the child.
Task<void> relay_client_lines(StdioRelay& relay, LineReader& client_lines);

// Writes the child's lines to the client until its output ends or the
// client cannot be written to: list replies pass the list cache (and
// tools/list replies their processing), tool results the secret scan. A
// line that does not parse is withheld; a pending request it answers gets
// an error instead.
Task<void> pump_child_stdout(StdioRelay& relay, LineReader& child_lines);

}  // namespace zentu::mcp::wrap
