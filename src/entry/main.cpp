// zentu-proxy: one executable for the proxy server and its tools.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "entry/entry.hpp"
#include "http/runtime.hpp"
#include "server/server.hpp"

namespace {

// The server, the one root task of the runtime.
boost::asio::awaitable<void> serve(int& code) {
  auto ex = co_await boost::asio::this_coro::executor;
  code = co_await zentu::server::run_proxy(ex);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The version and the tools are answered before any runtime exists: a
  // tool runs on this thread, or on a runtime of its own sized to what it
  // does, so a short-lived command (a hook runs on every tool call) starts
  // no worker it does not use.
  try {
    if (auto tool = zentu::entry::dispatch(args, zentu::entry::subcommands())) return *tool;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  zentu::server::tune_allocator();
  std::unique_ptr<zentu::http::Runtime> runtime;
  try {
    runtime = std::make_unique<zentu::http::Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }
  int code = 1;
  try {
    runtime->block_on(serve(code));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return code;
}
