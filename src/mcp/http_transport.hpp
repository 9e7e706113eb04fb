#pragma once
// The Streamable HTTP transport of the wrapper (--url): every client line
// that passes the gates and misses the cache becomes one POST, and the
// reply, a JSON body or an event stream, goes back to the client message by
// message. Strictly in turn: a line is answered before the next is read.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "mcp/routing.hpp"
#include "mcp/stdio.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

// From sending a request to the end of its reply body.
inline constexpr std::chrono::seconds kUpstreamLimit{120};
// A reply body past this is not read further.
inline constexpr std::size_t kMaxReplyBody = 64 * 1024 * 1024;

struct HttpRelay {
  HttpRelay(std::shared_ptr<Governance> g, std::shared_ptr<ClientOutput> out, http::Client c, std::string u)
      : governance(std::move(g)), client(std::move(out)), upstream(std::move(c)), url(std::move(u)) {}

  std::shared_ptr<Governance> governance;
  std::shared_ptr<ClientOutput> client;
  http::Client upstream;
  std::string url;
  // Learnt from replies: the server's session (sent once known), and the
  // protocol version its initialize result chose (sent from then on).
  std::string session_id;
  std::string protocol_version{routing::kProtocolVersion};
};

// Reads the client's lines until its input ends or cannot be read.
Task<void> relay_http_lines(HttpRelay& relay, LineReader& client_lines);

// The messages of an event stream, in order: the data lines of one event
// joined with "\n" (the event ends at a blank line, or at the end of the
// body), trimmed; events without data, or with blank data, give none.
std::vector<std::string> event_stream_messages(std::string_view body);

// What a server message did on its way to the client.
struct Relayed {
  enum class Kind {
    Written,   // written to the client
    Response,  // a response (no method, an id), written
    Withheld,  // not written: a message in reply to tools/list that cannot be read
  } kind = Kind::Written;
  std::string reason;  // why it was withheld
};

// One message of a reply to the client request with `method` and `params`:
// list replies pass the cache and, for tools/list, the tool-list
// processing (the client then gets compact JSON); an initialize result
// sets the protocol version; a list-changed notice empties the cache of its
// list. Everything else is written as it came, its line breaks (white space
// in JSON) turned into spaces so that it stays one line.
Task<Relayed> relay_server_message(HttpRelay& relay, std::string_view text, std::string_view method,
                                   const json::Value& params);

}  // namespace zentu::mcp::wrap
