// The read path a follower takes for each message: stored frame to message
// record to one line of JSON text. The direct writer goes from the Lite3
// payload to text; the baseline builds the record's JSON value per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/message.hpp"
#include "core/cursor.hpp"
#include "api/messages.hpp"

namespace {

constexpr std::uint64_t kTime = 1'700'000'000'123'456'700ull;

tarnwick::core::StoredFrame small_frame() {
  const std::vector<std::string> tags = {"app", "web"};
  auto doc = tarnwick::api::encode_message_payload(
      tags, nlohmann::json::parse(R"({"host":"web-1","level":"info","msg":"request done","n":42,"ok":true})"));
  tarnwick::core::StoredFrame frame;
  frame.payload.assign(doc->bytes().begin(), doc->bytes().end());
  frame.seq = 1;
  frame.time = kTime;
  return frame;
}

// Baseline: frame to MessageWire (a JSON value for the data), then dump.
void BM_FrameToJsonValueText(benchmark::State& state) {
  const tarnwick::core::StoredFrame frame = small_frame();
  for (auto _ : state) {
    auto wire = tarnwick::api::frame_to_message_wire(frame);
    std::string line = tarnwick::api::serialize_message_wire(*wire).dump();
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameToJsonValueText);

// Direct: frame payload straight to message text in one reused buffer.
void BM_FrameToDirectText(benchmark::State& state) {
  const tarnwick::core::StoredFrame frame = small_frame();
  const tarnwick::core::Lite3View view(frame.payload.data(), frame.payload.size());
  std::string line;
  for (auto _ : state) {
    line.clear();
    auto ok = tarnwick::api::append_payload_message_json(line, frame.seq, frame.time, view);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameToDirectText);

}  // namespace

BENCHMARK_MAIN();
