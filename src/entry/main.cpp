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

// The whole process body, the one root task of the runtime.
boost::asio::awaitable<void> async_main(std::vector<std::string> argv, int& code) {
  if (auto tool = zentu::entry::dispatch(argv, zentu::entry::subcommands())) {
    code = *tool;
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  code = co_await zentu::server::run_proxy(ex);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<zentu::http::Runtime> runtime;
  try {
    runtime = std::make_unique<zentu::http::Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }
  int code = 1;
  try {
    runtime->block_on(async_main(std::move(args), code));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return code;
}
