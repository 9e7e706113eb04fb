// Parse and write throughput of the JSON module and the request models on a
// request body of typical agent shape.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#include "models/openai.hpp"

namespace {

// Measures JSON parsing and writing, first on the generic value tree and then on the typed chat
// request. Both use one generated body with 8 tools, a system message and 40 pairs of user and
// assistant messages. Parsing rates count input bytes, while the document writers count the bytes
// they produced, so the two kinds of figure have different bases.
std::string sample_body() {
  std::string body = R"({"model":"gpt-x","stream":true,"temperature":0.2,"tools":[)";
  for (int i = 0; i < 8; ++i) {
    // The comma goes before every tool but the first; the messages below need no such test,
    // because the system message always precedes them.
    if (i) body += ',';
    body +=
        R"({"type":"function","function":{"name":"tool)" + std::to_string(i) +
        R"(","description":"Does a thing with a path and returns text.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}})";
  }
  body += R"(],"messages":[{"role":"system","content":"You are a careful coding agent."})";
  for (int i = 0; i < 40; ++i) {
    // In a raw string the backslashes stay in the body, so \" and \n reach the parser as JSON
    // escapes that it has to decode.
    body += R"(,{"role":"user","content":"Please look at src/main.cpp line )" + std::to_string(i) +
            R"( and explain the \"error\" handling.\nThanks."})";
    // The arguments value is itself JSON text, so its inner quotes are escaped, and the null
    // content covers an assistant turn that only calls a tool.
    body += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" + std::to_string(i) +
            R"(","type":"function","function":{"name":"tool1","arguments":"{\"path\":\"src/main.cpp\"}"}}]})";
  }
  body += "]}";
  return body;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string body = sample_body();
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so the time includes freeing the tree
    // as well as building it.
    auto v = zentu::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseValue);

// The mode that refuses repeated keys should cost the same as the default.
void BM_ParseValueRejectingDuplicates(benchmark::State& state) {
  const std::string body = sample_body();
  const zentu::json::ParseOptions strict{.reject_duplicate_keys = true};
  for (auto _ : state) {
    auto v = zentu::json::parse(body, strict);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseValueRejectingDuplicates);

void BM_WriteCompact(benchmark::State& state) {
  // The body is parsed once, outside the loop, so that only writing is timed.
  const auto v = *zentu::json::parse(sample_body());
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so passes after the first write into memory that is
    // already allocated.
    out.clear();
    zentu::json::write_compact(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop, out holds the last document written; every pass writes the same value, so its
  // size stands for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCompact);

// Escaping a prompt's text: prose and code with a line break or a quote
// every few dozen bytes (arg 0), or a text without any (arg 1).
void BM_WriteEscaped(benchmark::State& state) {
  std::string text;
  while (text.size() < 200 * 1024) {
    // The first line has two quotes and a line break to escape in 59 bytes; the second has nothing
    // to escape, which shows the cost of plain runs.
    text += state.range(0) == 0 ? "    if (\"error\" in line):  # handle the failure path first\n"
                                : "the handler must keep the session state consistent across retries ";
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    zentu::json::write_escaped(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts the unescaped input, so both arguments are measured against nearly the same
  // size even though the escaped output is longer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteEscaped)->Arg(0)->Arg(1);

void BM_WriteCanonical(benchmark::State& state) {
  const auto v = *zentu::json::parse(sample_body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Canonical writing also returns a result, which is kept alive along with the text so that
    // neither is optimized away.
    auto r = zentu::json::write_canonical(v, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCanonical);

void BM_ChatRequestFromText(benchmark::State& state) {
  const std::string body = sample_body();
  for (auto _ : state) {
    // This covers the whole way from text to typed request, whereas the benchmark below starts
    // from a tree that is already parsed.
    auto r = zentu::models::openai::ChatCompletionRequest::from_text(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatRequestFromText);

void BM_ChatRequestFromValueMoved(benchmark::State& state) {
  const auto v = *zentu::json::parse(sample_body());
  for (auto _ : state) {
    state.PauseTiming();
    // from_value is given the tree by move, so each pass needs its own copy, made while the timer
    // is paused.
    auto copy = v;
    state.ResumeTiming();
    auto r = zentu::models::openai::ChatCompletionRequest::from_value(std::move(copy));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ChatRequestFromValueMoved);

void BM_ChatRequestWrite(benchmark::State& state) {
  // The typed request is built once and only read in the loop, so the figure is for serializing
  // alone.
  const auto req = *zentu::models::openai::ChatCompletionRequest::from_text(sample_body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    req.write(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ChatRequestWrite);

}  // namespace
