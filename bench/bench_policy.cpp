// Costs of the tool policy: one decision on the tool-call road, reading and
// compiling a policy (the hook does it per event), and hostile input from an
// agent-writable policy file or an agent-chosen path.

#include <benchmark/benchmark.h>

#include <string>

#include "policy/engine.hpp"
#include "policy/features.hpp"
#include "policy/presets.hpp"

namespace {

using namespace zentu::policy;

// A read of an ordinary file under the developer preset: every deny rule is
// tried and the class default decides.
void BM_EvaluateDeveloperDefault(benchmark::State& st) {
  auto engine = PolicyEngine::compile(presets::developer());
  PolicyContext ctx;
  ctx.tool = "read_file";
  ctx.server = "fs";
  ctx.tool_class = ToolClass::ReadOnly;
  ctx.paths = {"/home/u/project/src/main.rs"};
  for (auto _ : st) benchmark::DoNotOptimize(engine->evaluate(ctx));
}
BENCHMARK(BM_EvaluateDeveloperDefault);

// A denied read: the evidence text is built.
void BM_EvaluateDeveloperDeny(benchmark::State& st) {
  auto engine = PolicyEngine::compile(presets::developer());
  PolicyContext ctx;
  ctx.tool = "read_file";
  ctx.tool_class = ToolClass::ReadOnly;
  ctx.paths = {"/home/u/.ssh/id_rsa"};
  for (auto _ : st) benchmark::DoNotOptimize(engine->evaluate(ctx));
}
BENCHMARK(BM_EvaluateDeveloperDeny);

void BM_ClassifyAndExtract(benchmark::State& st) {
  auto args = zentu::json::parse(R"({"command": "git status --short", "cwd": "/home/u/project",
                                      "env": {"URL": "https://example.com/x"}})");
  for (auto _ : st) {
    PolicyContext ctx;
    ctx.tool_class = classify_tool("run_shell_command");
    extract_features(*args, ctx);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_ClassifyAndExtract);

// What the hook pays per event for its policy: read the YAML and compile it.
void BM_ReadAndCompileDeveloper(benchmark::State& st) {
  const std::string yaml = presets::developer().to_yaml();
  for (auto _ : st) {
    auto file = parse_policy_yaml(yaml);
    benchmark::DoNotOptimize(PolicyEngine::compile(std::move(*file)));
  }
}
BENCHMARK(BM_ReadAndCompileDeveloper)->Unit(benchmark::kMicrosecond);

// A 1 MiB path against a glob with many stars: decided in milliseconds.
void BM_HostileGlob1MiBPath(benchmark::State& st) {
  auto glob = Glob::compile("**/a*a*a*a*a*b");
  const std::string path(1 << 20, 'a');
  for (auto _ : st) benchmark::DoNotOptimize(glob->matches(path));
}
BENCHMARK(BM_HostileGlob1MiBPath)->Unit(benchmark::kMillisecond);

// The longest glob a policy may hold, all stars, against the same path.
void BM_LongestStarGlob1MiBPath(benchmark::State& st) {
  std::string g;
  while (g.size() + 2 < kMaxGlobBytes) g += "a*";
  g += "bb";
  auto glob = Glob::compile(g);
  const std::string path(1 << 20, 'a');
  for (auto _ : st) benchmark::DoNotOptimize(glob->matches(path));
}
BENCHMARK(BM_LongestStarGlob1MiBPath)->Unit(benchmark::kMillisecond);

// An alias bomb (9^9 nodes once expanded) refused.
void BM_RefuseAliasBomb(benchmark::State& st) {
  std::string bomb = "version: 1\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += std::string(k ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  for (auto _ : st) benchmark::DoNotOptimize(parse_policy_yaml(bomb));
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMillisecond);

// 100,000 nested sequences refused.
void BM_RefuseDeepNesting(benchmark::State& st) {
  std::string deep = "version: 1\nrules:\n";
  for (int i = 0; i < 100'000; ++i) deep += "- ";
  deep += "x\n";
  for (auto _ : st) benchmark::DoNotOptimize(parse_policy_yaml(deep));
}
BENCHMARK(BM_RefuseDeepNesting)->Unit(benchmark::kMillisecond);

// The largest policies the bounds accept, read and compiled as the hook does
// per event: every rule a deny rule on paths (their directory forms compiled
// too), the glob bytes at the bound. Arg 0: many short globs; arg 1: few
// globs of the longest length, all stars.
std::string largest_policy(bool long_globs) {
  std::string yaml = "version: 1\nrules:\n";
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kMaxRules; ++i) {
    std::string glob;
    if (long_globs) {
      while (glob.size() + 2 < kMaxGlobBytes) glob += "a*";
    } else {
      glob = "/home/*/p" + std::to_string(i) + "/**/secret-" + std::to_string(i) + "/*.{pem,key}";
    }
    std::size_t cost = glob.size();
    for (std::size_t at = glob.find('/', 1); at != std::string::npos; at = glob.find('/', at + 1)) cost += at;
    if (bytes + cost > kMaxGlobBytesTotal) break;
    bytes += cost;
    yaml += "- {id: r" + std::to_string(i) + ", action: deny, path: '" + glob + "'}\n";
  }
  return yaml;
}

void BM_ReadAndCompileLargestAccepted(benchmark::State& st) {
  const std::string yaml = largest_policy(st.range(0) == 1);
  auto probe = PolicyEngine::compile(*parse_policy_yaml(yaml));
  if (!probe) {
    st.SkipWithError(probe.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto file = parse_policy_yaml(yaml);
    benchmark::DoNotOptimize(PolicyEngine::compile(std::move(*file)));
  }
  st.counters["rules"] = static_cast<double>(probe->source().rules.size());
}
BENCHMARK(BM_ReadAndCompileLargestAccepted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 1000-byte glob aliased into 13,000 rules (1.16 MB of policy text):
// refused once the rules are counted, before any glob is compiled.
void BM_RefuseAliasedGlobPolicy(benchmark::State& st) {
  std::string glob;
  while (glob.size() + 2 < 1000) glob += "a*";
  std::string yaml = "version: 1\nglob: &g '" + glob + "'\nrules:\n";
  for (int i = 0; i < 13'000; ++i)
    yaml += "- {id: rule-number-" + std::to_string(i) + ", action: deny, path: *g, tool: *g}\n";
  for (auto _ : st) {
    auto file = parse_policy_yaml(yaml);
    if (!file) continue;
    benchmark::DoNotOptimize(PolicyEngine::compile(std::move(*file)));
  }
  st.counters["bytes"] = static_cast<double>(yaml.size());
}
BENCHMARK(BM_RefuseAliasedGlobPolicy)->Unit(benchmark::kMillisecond);

}  // namespace
