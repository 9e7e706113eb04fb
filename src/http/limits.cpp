#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace zentu::http {

namespace {

// Descriptors kept out of both bounds: the databases, log and state files,
// the runtime's own descriptors and the idle upstream pools.
constexpr std::uint64_t kReservedDescriptors = 256;
constexpr std::size_t kMaxControlConnections = 512;
// Below these the listeners would be useless; a limit that low is the
// operator's to raise.
constexpr std::size_t kMinDataConnections = 16;
constexpr std::size_t kMinControlConnections = 8;

}  // namespace

ListenerBounds listener_bounds(std::uint64_t limit) {
  if (limit == 0) return ListenerBounds{kMaxConnectionsPerListener, kMaxControlConnections};
  const std::size_t control = std::clamp<std::uint64_t>(limit / 16, kMinControlConnections, kMaxControlConnections);
  const std::uint64_t spare = limit > kReservedDescriptors + control ? limit - kReservedDescriptors - control : 0;
  // Each client connection may hold one upstream connection as well.
  const std::size_t data = std::clamp<std::uint64_t>(spare / 2, kMinDataConnections, kMaxConnectionsPerListener);
  return ListenerBounds{data, control};
}

std::uint64_t open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace zentu::http
