// zentu-proxy: one executable for the proxy server and its tools.

#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/entry.hpp"

namespace asio = boost::asio;

namespace {

// The whole process body, the one root task of the runtime.
asio::awaitable<int> async_main(std::vector<std::string> argv) {
  co_return zentu::entry::dispatch(argv, zentu::entry::subcommands(), zentu::entry::run_server);
}

// Builds the multi-threaded runtime and runs async_main to completion on it.
int main_runtime(std::vector<std::string> argv) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  auto fut = asio::co_spawn(io, async_main(std::move(argv)), asio::use_future);
  int code = 1;
  std::exception_ptr failure;
  try {
    code = fut.get();
  } catch (...) {
    failure = std::current_exception();
  }
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return main_runtime(std::move(args));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
