// The Streamable HTTP transport of mcp-wrap (--url). Not built yet.

#include "mcp/wrap.hpp"

namespace zentu::mcp::wrap {

boost::asio::awaitable<util::Result<void, std::string>> run_streamable_http(std::shared_ptr<Governance>,
                                                                           const WrapArgs&) {
  co_return util::Result<void, std::string>(
      util::unexpected(std::string("mcp-wrap: the Streamable HTTP transport (--url) is not available in this build")));
}

}  // namespace zentu::mcp::wrap
