// Messages per second through --where filters, from message JSON text,
// beside a baseline that only parses the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "jq_filter/program.hpp"
#include "jq_filter/where.hpp"

namespace {

using namespace tarnwick::jq_filter;

constexpr int kMessages = 100000;

const std::vector<std::string>& lines() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> v;
    v.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
      v.push_back(fmt::format(
          R"({{"data":{{"n":{},"s":"x"}},"meta":{{"tags":["a"]}},"seq":{},"time":"2026-12-15T04:39:11.123456789Z"}})",
          i % 10, i + 1));
    }
    return v;
  }();
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& exprs) {
  auto filters = compile_where_filters(exprs);
  if (!filters) {
    state.SkipWithError("compile failed");
    return;
  }
  MessageValueReader reader;
  const auto& msgs = lines();
  std::int64_t passed = 0;
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto r = apply_where_filters_to_text(*filters, reader, m);
      passed += r && *r;
    }
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_ParseOnlyBaseline(benchmark::State& state) {
  simdjson::dom::parser parser;
  const auto& msgs = lines();
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto doc = parser.parse(m.data(), m.size());
      n += doc.error() ? 0 : 1;
    }
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_ConvertOnly(benchmark::State& state) {
  MessageValueReader reader;
  const auto& msgs = lines();
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& m : msgs) n += reader.read(m).has_value();
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_WhereOne(benchmark::State& state) { run(state, {".data.n > 5"}); }

void BM_WhereThree(benchmark::State& state) {
  run(state, {".data.n > 5", ".meta.tags[0] == \"a\"", ".data.s == \"x\" and .seq > 0"});
}

// One run of `expr` over null per iteration, of N steps.
void run_steps(benchmark::State& state, const std::string& expr) {
  auto program = Program::compile(expr);
  if (!program) {
    state.SkipWithError("compile failed");
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) n += program->collect(JqValue::null()).outputs.size();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One reduce over range(0; N) with the given accumulator and update: each
// step should cost the same whatever the accumulator has grown to, so time
// grows linearly with N.
void run_reduce(benchmark::State& state, const char* init, const char* update) {
  run_steps(state, fmt::format("reduce range(0; {}) as $i ({}; {})", state.range(0), init, update));
}

// Wrapping the accumulator once per step.
void BM_ReduceWrap(benchmark::State& state) { run_reduce(state, "null", "[.]"); }
// The same through an object, an assignment, an update and a grouping, and
// the last state of a foreach: each takes the accumulator over.
void BM_ReduceWrapObject(benchmark::State& state) { run_reduce(state, "null", "{a: .}"); }
void BM_ReduceAssignSelf(benchmark::State& state) { run_reduce(state, "{a: 0}", ".a = ."); }
void BM_ReduceUpdateWrap(benchmark::State& state) { run_reduce(state, "{a: 0}", ".a |= [.]"); }
void BM_ReduceGroup(benchmark::State& state) { run_reduce(state, "[0]", "group_by(.)"); }
void BM_LastForeachWrap(benchmark::State& state) {
  run_steps(state, fmt::format("last(foreach range(0; {}) as $i (null; [.]))", state.range(0)));
}
// Appending to it, the common way to gather a list.
void BM_ReduceAppend(benchmark::State& state) { run_reduce(state, "[]", ". + [$i]"); }

}  // namespace

BENCHMARK(BM_ReduceWrap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceAppend)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// Below the nesting bound, so that every step runs.
BENCHMARK(BM_ReduceWrapObject)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceAssignSelf)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceUpdateWrap)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceGroup)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastForeachWrap)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnlyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereThree)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
