// Redaction throughput on a 1 MB prompt (code, prose and base64), with a few
// secrets and with none, and the cost of restoring one streamed event.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "guardrail/redact.hpp"
#include "guardrail/restore.hpp"

namespace {

using zentu::guardrail::redaction_map::RedactionMap;
using zentu::guardrail::redaction_map::StreamRestorer;

constexpr std::size_t kPromptBytes = 1 << 20;

std::string base64_block(std::uint64_t& state, std::size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back(kAlphabet[(state >> 33) % 64]);
    if (i % 76 == 75) out.push_back('\n');
  }
  return out;
}

std::string make_prompt(bool with_secrets) {
  const std::string prose =
      "The request handler reads the body, checks the session budget and forwards the "
      "prompt upstream; when the cache holds an answer it is replayed instead. ";
  const std::string code =
      "fn main() {\n    let cfg = Config::from_env();\n    for (i, item) in cfg.items().enumerate() {\n"
      "        println!(\"{}: {:?}\", i, item);\n    }\n}\n"
      "def handler(event, ctx):\n    return {\"status\": 200, \"body\": json.dumps(event)}\n";
  const std::string secrets =
      "export DATABASE_URL=postgres://app:s3cr3t@db.internal:5432/prod\n"
      "password = \"correct-horse-battery\"\nmail ops-team@example.com about AKIAIOSFODNN7EXAMPLE\n";
  std::uint64_t state = 42;
  std::string out;
  out.reserve(kPromptBytes + 4096);
  for (int round = 0; out.size() < kPromptBytes; ++round) {
    out += prose;
    out += code;
    out += base64_block(state, 600);
    out += prose;
    if (with_secrets && round % 8 == 0) out += secrets;
  }
  out.resize(kPromptBytes);
  return out;
}

void run_redaction(benchmark::State& state, const std::string& prompt) {
  for (auto _ : state) {
    RedactionMap map;
    std::string text = prompt;  // the request owns its text; redacted in place
    bool changed = zentu::guardrail::redactor::redact_in_place(text, map);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(prompt.size()));
}

void BM_RedactPromptMix(benchmark::State& state) {
  static const std::string prompt = make_prompt(true);
  run_redaction(state, prompt);
}
BENCHMARK(BM_RedactPromptMix)->Unit(benchmark::kMillisecond);

void BM_RedactNoSecrets(benchmark::State& state) {
  static const std::string prompt = make_prompt(false);
  run_redaction(state, prompt);
}
BENCHMARK(BM_RedactNoSecrets)->Unit(benchmark::kMillisecond);

// One OpenAI text delta through the stream restorer, with and without a
// placeholder in it.
void run_restore(benchmark::State& state, const std::string& text) {
  auto map = std::make_shared<RedactionMap>();
  for (int i = 0; i < 8; ++i) map->placeholder_for("secret-" + std::to_string(i));
  const std::string event =
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
      "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
      text + "\"},\"finish_reason\":null}]}\n\n";
  StreamRestorer restorer(map, false);
  for (auto _ : state) {
    auto out = restorer.restore_event(event);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(event.size()));
}

void BM_RestoreEventPlain(benchmark::State& state) { run_restore(state, " the quick brown fox"); }
BENCHMARK(BM_RestoreEventPlain);

void BM_RestoreEventPlaceholder(benchmark::State& state) { run_restore(state, "use [REDACTED_SECRET_3] here"); }
BENCHMARK(BM_RestoreEventPlaceholder);

}  // namespace
