#include "entry/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "entry/approve.hpp"
#include "entry/corpus.hpp"
#include "entry/doctor.hpp"
#include "entry/isolate.hpp"
#include "entry/policy.hpp"
#include "entry/protect.hpp"
#include "entry/velmot.hpp"
#include "hook/command.hpp"
#include "http/runtime.hpp"
#include "mcp/wrap.hpp"
#include "telemetry/log.hpp"

namespace zentu::entry {

bool is_version_request(Args argv) {
  for (const auto& a : argv) {
    if (a == "--") return false;
    if (a == "--version" || a == "-V") return true;
  }
  return false;
}

std::optional<mcp::wrap::WrapArgs> parse_wrap_args(Args args, long pid, std::string state_dir, std::string cwd) {
  // Read from the left: an option's value is taken whatever it is (a server
  // may be named "--" or "--url"), and the first "--" that is no option's
  // value ends the wrapper's options: what follows is the server's own
  // command line, read by nobody here.
  std::optional<std::string> name, url, session;
  std::vector<std::string> command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::optional<std::string>* slot = a == "--name"      ? &name
                                       : a == "--url"     ? &url
                                       : a == "--session" ? &session
                                                          : nullptr;
    if (!slot || i + 1 >= args.size()) continue;
    if (!*slot) *slot = args[i + 1];  // the first occurrence counts
    ++i;
  }
  if (!name) return std::nullopt;
  mcp::wrap::WrapArgs w;
  w.name = std::move(*name);
  w.url = std::move(url);
  w.session = session ? std::move(*session) : "mcp-" + w.name + "-" + std::to_string(pid);
  w.command = std::move(command);
  w.state_dir = std::move(state_dir);
  w.cwd = std::move(cwd);
  return w;
}

int cmd_mcp_wrap(Args args) {
  auto wrap = parse_wrap_args(args, static_cast<long>(::getpid()), client_state_dir(), current_dir_text());
  if (!wrap) {
    std::cerr << "mcp-wrap: --name <server> is required\n";
    return 1;
  }
  // Standard output carries the protocol: the log goes to standard error.
  telemetry::log::set_output_fd(STDERR_FILENO);
  telemetry::log::set_filter(telemetry::log::filter_from_env());
  // Two threads: the relay, the pump and the poller share one; the
  // reporter's posts and control-API questions run on the other.
  util::Result<void, std::string> outcome;
  {
    http::Runtime rt(2);
    rt.block_on([](mcp::wrap::WrapArgs a, util::Result<void, std::string>& out) -> boost::asio::awaitable<void> {
      auto task = mcp::wrap::run(std::move(a));
      out = co_await std::move(task);
    }(std::move(*wrap), outcome));
  }
  if (!outcome) {
    std::cerr << outcome.error() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

std::map<std::string, Handler, std::less<>> subcommands() {
  std::map<std::string, Handler, std::less<>> t;
  t.emplace("mcp-wrap", [](Args a) { return cmd_mcp_wrap(a); });
  t.emplace("hook", [](Args a) { return hook::run_cli(a); });
  t.emplace("approve", [](Args a) { return cmd_approve(a); });
  t.emplace("doctor", [](Args a) { return cmd_doctor(a); });
  t.emplace("policy", [](Args a) { return cmd_policy(a); });
  t.emplace("protect", [](Args a) { return cmd_protect(a, false); });
  t.emplace("unprotect", [](Args a) { return cmd_protect(a, true); });
  t.emplace("mcp", [](Args a) { return cmd_mcp(a); });
  t.emplace("isolate", [](Args a) { return cmd_isolate(a); });
  t.emplace("velmot", [](Args a) { return cmd_velmot(a); });
  t.emplace("corpus", [](Args a) { return cmd_corpus(a); });
  return t;
}

std::optional<int> dispatch(Args argv, const std::map<std::string, Handler, std::less<>>& table) {
  if (is_version_request(argv)) {
    std::cout << "zentu-proxy " << kVersion << "\n" << std::flush;
    return 0;
  }
  if (argv.size() >= 2) {
    auto it = table.find(argv[1]);
    if (it != table.end()) return it->second(argv.subspan(2));
  }
  return std::nullopt;
}

}  // namespace zentu::entry
