// Prompt compression throughput on a 1 MB coding-agent prompt: prose,
// pasted files in tags, fenced Python, Rust and JSON blocks.

#include <benchmark/benchmark.h>

#include <string>

#include "compressor/shrink.hpp"
#include "compressor/state_tracker.hpp"

namespace {

using namespace zentu;

// Times prompt compression at three depths: shrinking the text alone, splitting it into blocks,
// and passing a whole request through a state tracker. All three work on one synthetic prompt that
// is built on first use and then only read, so their throughput figures compare directly. Each
// figure counts the prompt's bytes once per iteration.
std::string coding_prompt(std::size_t target) {
  std::string out;
  // The loop tests the size only between rounds, so the last round can run past the target; the
  // spare 8192 bytes hold that overshoot without a reallocation.
  out.reserve(target + 8192);
  for (int i = 0; out.size() < target; ++i) {
    // The round number goes into the paths, function names and JSON ids, so no two rounds are the
    // same text.
    const std::string n = std::to_string(i);
    out += "Step " + n +
           ": the handler must keep the session state consistent.   \n"
           "Check the error path and the retry loop before changing anything.\n\n\n";
    // The string "# default" looks like a comment but is code, so the Python sample mixes real
    // comments and docstrings with a literal that has to survive.
    out += "<file path=\"src/mod" + n + ".py\">\n```python\n\"\"\"Module " + n +
           ".\"\"\"\nimport os\n\n"
           "def load(path):  # read one file\n    \"\"\"Read the file.\"\"\"\n    # open it\n"
           "    with open(path) as f:\n        return f.read()  # whole text\n\n"
           "class Store:\n    'A store.'\n    def get(self, k):\n        return self.d.get(k, \"# default\")\n```\n"
           "</file>\n\n";
    out += "```rust\n/// Adds one.\nfn add_" + n +
           "(a: i32) -> i32 {\n    // plain\n    let s = \"// not a comment\";\n"
           "    a /* inline */ + 1\n}\n```\n\n";
    out += "```json\n{\n  \"id\": " + n + ",\n  \"tags\": [\"a\", \"b\"],\n  \"ok\": true\n}\n```\n\n";
  }
  return out;
}

const std::string& prompt() {
  // 1 << 20 is 1,048,576 bytes. Each benchmark calls this before its timed loop, so building the
  // text is not measured.
  static const std::string p = coding_prompt(1 << 20);
  return p;
}

void BM_ShrinkText(benchmark::State& state) {
  const std::string& text = prompt();
  for (auto _ : state) benchmark::DoNotOptimize(compressor::shrink::shrink_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ShrinkText)->Unit(benchmark::kMillisecond);

void BM_SplitBlocks(benchmark::State& state) {
  const std::string& text = prompt();
  for (auto _ : state) benchmark::DoNotOptimize(compressor::split_blocks(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitBlocks)->Unit(benchmark::kMillisecond);

// A whole request: the 1 MB system text and a short user question, in one
// scope, as an agent resends them every turn. Arg: shrink off / on.
void BM_CompressUnifiedRequest(benchmark::State& state) {
  const bool shrink = state.range(0) != 0;
  // The tracker lives outside the loop, so what it remembers about the scope carries over from one
  // iteration to the next.
  compressor::StateTracker tracker(16, util::Duration::from_secs(3600));
  models::unified::UnifiedRequest req;
  req.model = "m";
  req.system = models::unified::SystemPrompt(prompt());
  models::unified::UnifiedMessage user;
  user.role = "user";
  user.content = "Please fix the retry loop.";
  req.messages.push_back(user);
  const std::string scope = "tenant:session";
  for (auto _ : state) {
    state.PauseTiming();
    // The call takes its request by move, so each iteration needs a fresh copy; copying 1 MB is
    // done with the timer paused.
    models::unified::UnifiedRequest copy = req;
    state.ResumeTiming();
    benchmark::DoNotOptimize(tracker.compress_unified_request(scope, std::move(copy), shrink));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(prompt().size()));
}
BENCHMARK(BM_CompressUnifiedRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
