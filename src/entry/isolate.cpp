/*
 * Turns the command line into an IsolateOptions value and hands it to isolate::write_profile,
 * which writes the two files whose paths are then printed. Required options are checked first, so
 * a usage error returns before anything is written. Single options are looked up by name, while
 * repeatable ones are gathered in a separate loop.
 */
#include "entry/isolate.hpp"

#include <iostream>

#include "isolate/isolate.hpp"

namespace zentu::entry {

int cmd_isolate(Args args) {
  if (args.empty() || args[0] != "docker") {
    std::cerr << "usage: zentu-proxy isolate docker --name <s> --image <img> [--mount path]\xE2\x80\xA6 "
                 "[--rw-mount path]\xE2\x80\xA6 [--egress host]\xE2\x80\xA6 [--cpus 0.5] [--memory 256m] "
                 "[--secrets-env file] [--out dir]\n";
    return 1;
  }
  isolate::IsolateOptions o;
  const auto name = flag_value(args, "--name");
  // An empty name would give file names without one.
  if (!name || name->empty()) {
    std::cerr << "isolate docker: --name <server> is required\n";
    return 1;
  }
  const auto image = flag_value(args, "--image");
  if (!image) {
    std::cerr << "isolate docker: --image <image> is required\n";
    return 1;
  }
  o.name = *name;
  o.image = *image;
  // Assigned only when given, so that otherwise the defaults of IsolateOptions stay in force.
  if (auto v = flag_value(args, "--cpus")) o.cpus = *v;
  if (auto v = flag_value(args, "--memory")) o.memory = *v;
  o.secrets_env = flag_value(args, "--secrets-env");
  const std::string out = flag_value(args, "--out").value_or(std::string(isolate::kDefaultOutDir));
  // The repeatable options, in one pass: an option takes the argument after
  // it, and both are passed over.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Points at the list the option fills, or is null for any other argument, such as the leading
    // "docker".
    std::vector<std::string>* list = args[i] == "--mount"      ? &o.mounts
                                     : args[i] == "--rw-mount" ? &o.rw_mounts
                                     : args[i] == "--egress"   ? &o.egress_hosts
                                                               : nullptr;
    // "--mount a --mount b" gives a and b in that order. The value is taken unseen, so in "--mount
    // --egress" the second word is a path. An option that comes last without a value is ignored.
    if (list && i + 1 < args.size()) list->push_back(args[++i]);
  }

  auto written = isolate::write_profile(out, o);
  if (!written) {
    std::cerr << "isolate failed: " << written.error() << "\n";
    return 1;
  }
  std::cout << "wrote " << written->compose.string() << "\n"
            << "wrote " << written->gateway.string() << "\n"
            << "review and apply via Docker MCP Gateway \xE2\x80\x94 Zentu does not execute containers\n";
  return 0;
}

}  // namespace zentu::entry
