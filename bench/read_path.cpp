// The read path a follower takes for each message: stored frame to message
// record to one line of JSON text. Compares the direct text writer with
// building a JSON value per message.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "api/message.hpp"

namespace {

constexpr std::string_view kData = R"({"host":"web-1","level":"info","msg":"request done","n":42,"ok":true})";
constexpr std::uint64_t kTime = 1'700'000'000'123'456'700ull;

// Baseline: parse the data into a value and write the record through it.
void BM_ReadPathJsonValue(benchmark::State& state) {
  std::uint64_t seq = 1;
  for (auto _ : state) {
    tarnwick::MessageWire wire;
    wire.seq = seq++;
    wire.time = tarnwick::format_timestamp_nanos(kTime).value();
    wire.meta.tags = {"app", "web"};
    wire.data = nlohmann::json::parse(kData);
    std::string line = tarnwick::serialize_message_wire(wire).dump();
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPathJsonValue);

// Direct: the envelope around the data text, into one reused buffer.
void BM_ReadPathDirectText(benchmark::State& state) {
  std::uint64_t seq = 1;
  std::string line;
  const std::string_view tags[] = {"app", "web"};
  for (auto _ : state) {
    line.clear();
    tarnwick::append_message_json(line, seq++, kTime, tags, kData);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPathDirectText);

}  // namespace

BENCHMARK_MAIN();
