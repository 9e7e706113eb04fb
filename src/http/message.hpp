#pragma once
// The handler-facing request and response. Nothing here depends on the wire
// protocol: the HTTP/1.1 connection code converts to and from these types, so
// another protocol on the same port would not change any handler.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/headers.hpp"
#include "util/result.hpp"

namespace zentu::http {

template <typename T>
using Task = boost::asio::awaitable<T>;

// An IP address (canonical text, IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;

  bool is_v6() const noexcept { return ip.find(':') != std::string::npos; }
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
};

struct StreamError {
  std::string message;
};

// One item of a streamed body: bytes, or an error that aborts the response.
using StreamChunk = util::Result<std::string, StreamError>;

// A streamed body: each call of next() yields the next chunk, or none at the
// end. A layer owns what it needs (shared handles, copies), so it outlives the
// handler that built it. The server destroys the stream as soon as it stops
// reading it (end, error, or the client went away), so a destructor is the
// place to account for a stream exactly once.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Task<std::optional<StreamChunk>> next() = 0;
};

// Reads a stream to its end; an error when it fails or grows past the limit.
Task<util::Result<std::string, StreamError>> read_to_end(BodyStream& body,
                                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // path and query as received
  Headers headers;
  std::string body;
  SocketAddress peer;  // the connected peer
  // Set only on routes that take over body-limit handling themselves: why the
  // body could not be read whole (the body is then incomplete).
  std::optional<std::string> body_error;

  // The target up to "?".
  std::string_view path() const noexcept;
  // The text after the first "?", none when there is no "?".
  std::optional<std::string_view> query() const noexcept;
};

class Response {
 public:
  std::uint16_t status = 200;
  Headers headers;
  std::string body;                    // the whole body, unless `stream` is set
  std::unique_ptr<BodyStream> stream;  // a streamed body (sent chunked)

  Response() = default;
  explicit Response(std::uint16_t s) : status(s) {}

  static Response empty(std::uint16_t status) { return Response(status); }
  // A plain-text body with "content-type: text/plain; charset=utf-8".
  static Response text(std::uint16_t status, std::string body);
  static Response bytes(std::uint16_t status, std::string body, std::string_view content_type);
  static Response streamed(std::uint16_t status, std::unique_ptr<BodyStream> body);

  bool is_streamed() const noexcept { return stream != nullptr; }
};

}  // namespace zentu::http
