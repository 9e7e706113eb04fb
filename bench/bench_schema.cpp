// The schema library on a tool schema of typical agent shape: admission,
// building on the pool, one argument validation as the caller sees it (the
// pool round trip included) and as the evaluator alone does it, the
// argument digest, and how long a hostile schema holds its caller (its
// deadline, 25 ms in the wrapper).
#include <benchmark/benchmark.h>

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
  auto validator = *zentu_schema::engine::build(tool_schema(), {}, zentu_schema::engine::Clock::time_point::max());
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

}  // namespace
