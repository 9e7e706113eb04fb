// The schema library on a tool schema of typical agent shape: admission,
// building on the pool, one argument validation as the caller sees it (the
// pool round trip included) and as the evaluator alone does it, the
// argument digest, how long a hostile schema holds its caller (its
// deadline, 25 ms in the wrapper), and how long hostile patterns and keys
// hold a worker past that deadline (it should stop within twice it).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json/json.hpp"
#include "schema/admit.hpp"
#include "schema/engine.hpp"
#include "schema/jcs.hpp"
#include "schema/validate.hpp"

namespace {

using zentu::json::Value;
namespace v = zentu_schema::validate;

Value tool_schema() {
  return *zentu::json::parse(R"({
    "type": "object",
    "properties": {
      "path": {"type": "string", "minLength": 1, "maxLength": 4096, "pattern": "^[^\\u0000]+$"},
      "mode": {"enum": ["read", "write", "append"]},
      "offset": {"type": "integer", "minimum": 0},
      "limit": {"type": "integer", "minimum": 1, "maximum": 100000},
      "encoding": {"type": "string", "format": "uri-reference"},
      "edits": {"type": "array", "maxItems": 64, "items": {"type": "object",
        "properties": {"old": {"type": "string"}, "new": {"type": "string"}},
        "required": ["old", "new"], "additionalProperties": false}}
    },
    "required": ["path", "mode"],
    "additionalProperties": false
  })");
}

Value tool_arguments() {
  std::string edits;
  for (int i = 0; i < 16; ++i)
    edits += std::string(i ? "," : "") + R"({"old":"line )" + std::to_string(i) + R"(","new":"changed line"})";
  return *zentu::json::parse(R"({"path":"src/main.cpp","mode":"write","offset":10,"limit":200,"edits":[)" + edits +
                             "]}");
}

void BM_AdmitSchema(benchmark::State& state) {
  const Value schema = tool_schema();
  for (auto _ : state) benchmark::DoNotOptimize(zentu_schema::admit::admit_schema(schema, v::SchemaLimits{}));
}
BENCHMARK(BM_AdmitSchema);

void BM_CompileOnThePool(benchmark::State& state) {
  const Value schema = tool_schema();
  for (auto _ : state) benchmark::DoNotOptimize(v::compile(schema, v::SchemaLimits{}));
}
BENCHMARK(BM_CompileOnThePool);

void BM_ValidateOnThePool(benchmark::State& state) {
  const auto admitted = *v::compile(tool_schema(), v::SchemaLimits::wrapper());
  const Value args = tool_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(admitted.validate_value(args));
}
BENCHMARK(BM_ValidateOnThePool)->UseRealTime();

void BM_ValidateEvaluatorOnly(benchmark::State& state) {
  auto validator = *zentu_schema::engine::build(tool_schema(), {}, zentu_schema::engine::Deadline::never());
  const Value args = tool_arguments();
  const auto far = zentu_schema::engine::Clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    int failures = 0;
    validator->validate(args, far, [&](const zentu_schema::engine::Failure&) {
      ++failures;
      return zentu_schema::engine::Next::Continue;
    });
    benchmark::DoNotOptimize(failures);
  }
}
BENCHMARK(BM_ValidateEvaluatorOnly);

void BM_ArgumentDigest(benchmark::State& state) {
  const Value args = tool_arguments();
  for (auto _ : state) benchmark::DoNotOptimize(zentu_schema::jcs::args_hash(args));
}
BENCHMARK(BM_ArgumentDigest);

// 24 levels of anyOf of two references to the next level: 2^24 paths, all
// failing. The caller gets validation_unavailable:deadline after its deadline.
void BM_HostileSchemaHoldsItsCallerForTheDeadline(benchmark::State& state) {
  std::string s = R"({"type":"object","properties":{"a":{"$ref":"#/$defs/l0"}},"$defs":{)";
  for (int i = 0; i < 24; ++i) {
    const std::string next = "#/$defs/l" + std::to_string(i + 1);
    s += "\"l" + std::to_string(i) + R"(":{"anyOf":[{"$ref":")" + next + R"("},{"$ref":")" + next + R"("}]},)";
  }
  s += R"("l24":{"type":"string"}}})";
  const auto admitted = *v::compile(*zentu::json::parse(s), v::SchemaLimits::wrapper());
  const Value args = *zentu::json::parse(R"({"a":5})");
  for (auto _ : state) {
    auto r = admitted.validate_value(args);
    if (r.reason != "validation_unavailable:deadline") state.SkipWithError(r.reason.c_str());
  }
}
BENCHMARK(BM_HostileSchemaHoldsItsCallerForTheDeadline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Worker time of one hostile validation: the evaluator as a worker runs it,
// with the wrapper's 25 ms deadline. "over_2x_deadline" counts the runs
// that went past 50 ms; "stopped_early" the runs the deadline cut short.
struct Hostile {
  const char* schema;
  std::string arguments;
};

std::string long_text(char a, char b) {
  std::string s(262144, a);
  std::mt19937 rng(7);
  if (b != a)
    for (auto& c : s) c = (rng() & 1) ? a : b;
  return s;
}

Hostile hostile_case(int which) {
  const std::string as = long_text('a', 'a');
  switch (which) {
    case 0: return {R"({"type":"object","properties":{"s":{"pattern":"a{256}b"}}})", R"({"s":")" + as + "\"}"};
    case 1: return {R"({"type":"object","properties":{"s":{"pattern":"\\w{1,256}!"}}})", R"({"s":")" + as + "\"}"};
    case 2: {
      // 256 patterns against one key of the longest admitted size.
      static std::string schema = [] {
        std::string s = R"({"type":"object","patternProperties":{)";
        for (int i = 0; i < 256; ++i)
          s += (i ? "," : "") + std::string("\"\\\\w{1,") + std::to_string(i + 1) + "}!\":{}";
        return s + "}}";
      }();
      return {schema.c_str(), "{\"" + as + "\":1}"};
    }
    default:
      // An automaton with a new state at almost every byte.
      return {R"({"type":"object","properties":{"s":{"pattern":"(?:a|b)*a(?:a|b){20}c"}}})",
              R"({"s":")" + long_text('a', 'b') + "\"}"};
  }
}

void BM_HostileWorkerTime(benchmark::State& state) {
  const Hostile h = hostile_case(static_cast<int>(state.range(0)));
  const Value schema = *zentu::json::parse(h.schema);
  const auto report = zentu_schema::admit::admit_schema(schema, v::SchemaLimits{});
  if (!report.admitted) {
    state.SkipWithError(report.message.c_str());
    return;
  }
  auto validator = *zentu_schema::engine::build(schema, {}, zentu_schema::engine::Deadline::never());
  const Value args = *zentu::json::parse(h.arguments);
  const auto deadline = std::chrono::milliseconds(v::SchemaLimits::wrapper().validation_deadline_ms);
  std::int64_t over = 0, expired = 0;
  for (auto _ : state) {
    const auto start = zentu_schema::engine::Clock::now();
    const auto outcome = validator->validate(args, start + deadline, [](const zentu_schema::engine::Failure&) {
      return zentu_schema::engine::Next::Continue;
    });
    if (zentu_schema::engine::Clock::now() - start > 2 * deadline) ++over;
    if (outcome == zentu_schema::engine::Outcome::Expired) ++expired;
  }
  state.counters["over_2x_deadline"] = static_cast<double>(over);
  state.counters["stopped_early"] = static_cast<double>(expired);
}
BENCHMARK(BM_HostileWorkerTime)
    ->ArgName("case")
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
