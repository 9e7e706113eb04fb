#pragma once
// The Streamable HTTP transport of the wrapper (--url): every client request
// that passes the gates and misses the cache becomes one POST, and its
// reply, a JSON body or an event stream, goes back to the client message by
// message as it arrives. Requests go out in turn: the next is sent once the
// reply to the one before has answered it. While a reply stream is open the
// client's lines are still read: its answers to the server's requests and
// its notifications are POSTed at once. The server's own event stream (GET)
// is opened once the session is initialised, for the requests and
// notifications it sends outside replies.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "mcp/pending.hpp"
#include "mcp/routing.hpp"
#include "mcp/stdio.hpp"
#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

// Waiting for a reply head, or for more of a reply body: past this without
// a byte the exchange is given up.
inline constexpr std::chrono::seconds kUpstreamLimit{120};
// A reply body (a stream as a whole) past this is not read further.
inline constexpr std::size_t kMaxReplyBody = 64 * 1024 * 1024;
// One event of a stream past this is withheld: the bound of a message.
inline constexpr std::size_t kMaxEvent = LineReader::kMaxLine;
// The pause before the server's event stream is opened again.
inline constexpr std::chrono::seconds kEventStreamRetry{1};

// The messages of an event stream, decoded as the bytes arrive: the data
// lines of one event joined with "\n" (the event ends at a blank line, or
// at the end of the stream), trimmed; events without data, or with blank
// data, give none. CR, LF and CRLF each end a line, also when the CR and
// the LF arrive apart.
class EventStreamDecoder {
 public:
  struct Message {
    std::string text;
    bool too_large = false;  // over the event bound: text empty
  };

  explicit EventStreamDecoder(std::size_t max_event = kMaxEvent) : max_event_(max_event) {}
  // The messages completed by `bytes`, appended to `out`.
  void feed(std::string_view bytes, std::vector<Message>& out);
  // The end of the stream: a last event without its blank line counts.
  void finish(std::vector<Message>& out);

 private:
  void line_end(std::vector<Message>& out);
  void dispatch(std::vector<Message>& out);

  std::size_t max_event_;
  std::string line_;
  std::string data_;
  std::size_t event_bytes_ = 0;
  bool has_data_ = false;
  bool too_large_ = false;
  std::size_t line_bytes_ = 0;  // of the current line, kept or not
  bool after_cr_ = false;       // the last byte ended a line with CR
};

// The messages of a whole event-stream body, as the decoder gives them.
std::vector<std::string> event_stream_messages(std::string_view body);

// A request of the server to the client, waiting for the client's answer.
struct ServerRequest {};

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
  // The server's requests relayed to the client and not yet answered; the
  // client's answer to anything else is withheld.
  PendingRequests<ServerRequest> server_requests;
  // Whether the server's event stream (GET) has been asked for.
  bool event_stream_opened = false;
  // False once the client's input has ended: nothing new is opened.
  bool running = true;
};

// Reads the client's lines until its input ends or cannot be read, and
// returns once every request read has been answered.
Task<void> relay_http_lines(std::shared_ptr<HttpRelay> relay, LineReader& client_lines);

}  // namespace zentu::mcp::wrap
