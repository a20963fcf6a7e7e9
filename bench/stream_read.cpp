// Message stream reading from a pipe: JSON objects and framed Lite3, split
// only and split + built into stored payloads, against a plain read loop
// over the same pipe as the baseline.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/lite3_frames.hpp"
#include "cli/message_stream.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::cli;

constexpr int kMessages = 20000;

std::string json_stream() {
  std::string s;
  for (int i = 0; i < kMessages; ++i) {
    s += fmt::format(R"({{"meta":{{"tags":["bench","t{}"]}},"data":{{"n":{},"name":"message {}","ok":true,"v":[1.5,2,3]}}}})",
                     i % 7, i, i);
    s += '\n';
  }
  return s;
}

// Turns the JSON stream into framed Lite3 by running it through read_messages itself: the prefix
// first, then for each message a header and its payload. Sequence numbers go from 1 to 20,000,
// while the time is one fixed value.
std::string lite3_stream(const std::string& json) {
  std::string s(kLite3StreamPrefix);
  MemorySource src(json);
  InputReader in(src);
  std::uint64_t seq = 0;
  (void)read_messages(in, InputFormat::Json, [&](InputMessage&& m) -> core::Status {
    auto payload = build_message_payload(std::move(m), false, {});
    if (!payload) return core::fail(std::move(payload.error()));
    auto header = api::Lite3FrameHeader{++seq, 1'700'000'000'000'000'000ull, static_cast<std::uint32_t>(payload->size())}.encode();
    s.append(reinterpret_cast<const char*>(header.data()), header.size());
    s.append(reinterpret_cast<const char*>(payload->data()), payload->size());
    return {};
  }, nullptr);
  return s;
}

// Accepts every payload, so this callback adds no checking work to the timings.
core::Status no_check(std::span<const std::uint8_t>) { return {}; }

// Runs `consume` over the read end of a pipe while a thread writes `bytes`.
template <typename Consume>
void through_pipe(benchmark::State& state, const std::string& bytes, Consume consume) {
  // Creating the pipe and the thread is timed in every pass, for the baseline as well, so that
  // cost is common to the results compared.
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    // Writing needs its own thread: a pipe holds a limited amount, and a single thread would block
    // in write before anything was read. Closing the write end gives the reader its end of file.
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        // write may take only part of what it is given, so off moves by the amount accepted.
        off += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    consume(fds[0]);
    // join comes before the read end is closed, since a write to a pipe with no reader raises
    // SIGPIPE. consume has to read to the end of file, or the writer could stay blocked on a full
    // pipe and join would wait forever.
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

const std::string& json_bytes() {
  static const std::string s = json_stream();
  return s;
}
const std::string& lite3_bytes() {
  static const std::string s = lite3_stream(json_bytes());
  return s;
}

void BM_PipeReadBaseline(benchmark::State& state) {
  through_pipe(state, json_bytes(), [](int fd) {
    char buf[kInputBufferSize];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

template <bool Build>
void read_stream(benchmark::State& state, const std::string& bytes, InputFormat format) {
  std::uint64_t messages = 0;
  through_pipe(state, bytes, [&](int fd) {
    FdSource src(fd, false);
    InputReader in(src);
    auto n = read_messages(in, format, [](InputMessage&& m) -> core::Status {
      // if constexpr drops the other branch at compile time, so the split-only runs contain no
      // call to build_message_payload.
      if constexpr (Build) {
        auto payload = build_message_payload(std::move(m), false, {});
        if (!payload) return core::fail(std::move(payload.error()));
        benchmark::DoNotOptimize(payload->data());
      } else {
        benchmark::DoNotOptimize(&m);
      }
      return {};
    }, no_check);
    // A stream that ended early would look fast, so each pass must deliver all 20,000 messages.
    if (!n || *n != kMessages) state.SkipWithError("stream failed");
    messages += kMessages;
  });
  // kIsRate divides the total by the elapsed time, which is wall time here because the benchmarks
  // are registered with UseRealTime.
  state.counters["msg/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_JsonSplit(benchmark::State& state) { read_stream<false>(state, json_bytes(), InputFormat::Json); }
void BM_JsonToPayload(benchmark::State& state) { read_stream<true>(state, json_bytes(), InputFormat::Json); }
void BM_Lite3Frames(benchmark::State& state) { read_stream<false>(state, lite3_bytes(), InputFormat::Lite3); }
void BM_Lite3ToPayload(benchmark::State& state) { read_stream<true>(state, lite3_bytes(), InputFormat::Lite3); }

BENCHMARK(BM_PipeReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonSplit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonToPayload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lite3Frames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lite3ToPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
