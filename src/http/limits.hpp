#pragma once
// What a served connection may cost, in one place for every protocol a
// listener speaks: how long a client may take over a request head, how long
// it may pause inside a body, how long an idle keep-alive connection is
// kept, how much of a body refused for its size is read and thrown away so
// that the client can read the refusal, and how many connections a listener
// holds at once.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zentu::http {

// From the start of a connection, or from the first byte of a later request
// on it, until the whole request head has arrived.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};
// Between two reads of a request body.
inline constexpr std::chrono::seconds kBodyIdleTimeout{10};
// Between the end of an answer and the first byte of the next request.
inline constexpr std::chrono::seconds kKeepAliveIdleTimeout{60};
// Of a body refused for its size, at most this much is read and discarded
// after the refusal: clients that send the whole body before they read the
// answer then get the refusal instead of a broken connection.
inline constexpr std::size_t kRefusedBodyDrainBytes = std::size_t{32} << 20;
// Connections one listener holds at once, whatever the open-file limit.
inline constexpr std::size_t kMaxConnectionsPerListener = 10'000;

struct ConnectionLimits {
  std::chrono::steady_clock::duration head_timeout = kRequestHeadTimeout;
  std::chrono::steady_clock::duration body_idle_timeout = kBodyIdleTimeout;
  std::chrono::steady_clock::duration keep_alive_timeout = kKeepAliveIdleTimeout;
  std::size_t refused_body_drain_bytes = kRefusedBodyDrainBytes;
  // A connection beyond this many is closed as soon as it is accepted;
  // the established ones carry on.
  std::size_t max_connections = kMaxConnectionsPerListener;
};

// The connection bounds of the two listeners under an open-file limit. The
// control plane gets a small bound of its own, and the data plane's leaves
// room for one upstream connection per client connection plus a reserve for
// files and pools, so a flooded data plane can neither starve the control
// plane of descriptors nor the requests it holds of upstream connections.
struct ListenerBounds {
  std::size_t data_plane = 0;
  std::size_t control_plane = 0;
};
ListenerBounds listener_bounds(std::uint64_t open_file_limit);

// The process's current (soft) open-file limit; 0 when unlimited or unknown.
std::uint64_t open_file_limit();

}  // namespace zentu::http
