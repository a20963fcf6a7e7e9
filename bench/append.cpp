// Pool engine costs next to the floor they are judged against: the same
// bytes written with write(2) to a plain file under flock, and read back
// with pread(2) under a shared flock. Run with TMPDIR on the disk of interest.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"

namespace tarnwick {
using core::Cursor;
using core::Durability;
using core::GroupFrame;
using core::Pool;
using core::StoredFrame;
using core::append_frame;
using core::append_frames;
using core::create_pool_file;
using core::cursor_next;
using core::frame_length;
using core::open_pool_file;
using core::read_frame_by_seq;

namespace {

namespace fs = std::filesystem;

// A private directory for the run, removed at exit.
struct BenchDir {
  fs::path path;
  BenchDir() {
    // mkdtemp replaces the six X characters in place, so it gets the string's own writable buffer,
    // and path is taken from templ only afterwards. temp_directory_path honours TMPDIR.
    std::string templ = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path = templ;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The directory is made on the first call and removed when static objects are destroyed at normal
// exit. The benchmarks of the process share it, so each one picks file names of its own.
const fs::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

// Deletes any earlier file of this name before creating the pool, as a benchmark function can be
// called several times, with different arguments and while the library settles on an iteration
// count.
Pool fresh_pool(const std::string& name, std::uint64_t file_size, std::optional<std::uint32_t> cap = std::nullopt) {
  const fs::path path = bench_dir() / name;
  fs::remove(path);
  auto pool = create_pool_file(path, {file_size, cap});
  if (!pool) throw std::runtime_error(pool.error().display());
  return std::move(*pool);
}

Durability durability_of(std::int64_t v) { return v ? Durability::Flush : Durability::Fast; }

// ---- baselines -------------------------------------------------------------

void BM_Baseline_FlockWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool sync = state.range(1) != 0;
  const fs::path path = bench_dir() / "baseline.log";
  // O_APPEND puts each write at the current end of the file, so after ftruncate to 0 the next one
  // lands at offset 0 without an lseek.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> bytes(size, 'x');
  std::uint64_t written = 0;
  for (auto _ : state) {
    ::flock(fd, LOCK_EX);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    if (sync) ::fdatasync(fd);
    ::flock(fd, LOCK_UN);
    // Keeps the file from growing without bound. With 65,536-byte writes, 4,096 of them reach
    // exactly 268,435,456 bytes, which is not above the limit; the next write passes it and the
    // file is emptied.
    if ((written += size) > (256u << 20)) {
      ::ftruncate(fd, 0);
      written = 0;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FlockWrite)
    ->ArgNames({"bytes", "sync"})
    ->Args({100, 0})->Args({1024, 0})->Args({65536, 0})
    ->Args({100, 1})->Args({1024, 1})->Args({65536, 1});

void BM_Baseline_FlockPread(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const fs::path path = bench_dir() / "baseline.read";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> bytes(size * 1024, 'x');
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> out(size);
  std::uint64_t i = 0;
  for (auto _ : state) {
    ::flock(fd, LOCK_SH);
    // Steps through the 1,024 records in turn and then wraps: with 100-byte records, i = 1025
    // gives record 1 at offset 100. The offset stays within the records written above.
    benchmark::DoNotOptimize(::pread(fd, out.data(), size, static_cast<off_t>((i++ % 1024) * size)));
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FlockPread)->ArgNames({"bytes"})->Arg(100);

// ---- append ----------------------------------------------------------------

// Into an empty ring: the pool is recreated (untimed) before it would wrap.
void BM_Append_EmptyRing(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Durability d = durability_of(state.range(1));
  constexpr std::uint64_t kFile = 256ull << 20;
  Pool pool = fresh_pool("empty.tarnwick", kFile);
  // Number of frames a pool takes before it is replaced, one fewer than the division gives, which
  // keeps the appends short of the wrap.
  const std::uint64_t per_pool = pool.header().ring_size / frame_length(size) - 1;
  std::vector<std::uint8_t> payload(size, 'p');
  std::uint64_t n = 0;
  for (auto _ : state) {
    // n counts appends to the current pool. If per_pool were 10, the passes with n from 0 to 9
    // would append ten frames, and the eleventh would find 10 and start a new pool. n then becomes
    // 1, not 0, because this same pass appends to the new pool.
    if (n++ == per_pool) {
      state.PauseTiming();
      pool = fresh_pool("empty.tarnwick", kFile);
      n = 1;
      state.ResumeTiming();
    }
    auto r = append_frame(pool, payload, 1000, d);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append_EmptyRing)
    ->ArgNames({"bytes", "flush"})
    ->Args({100, 0})->Args({1024, 0})->Args({65536, 0})
    ->Args({100, 1})->Args({1024, 1})->Args({65536, 1});

// Into a full ring: every append evicts.
void BM_Append_FullRing(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Durability d = durability_of(state.range(1));
  Pool pool = fresh_pool("full.tarnwick", 8ull << 20);
  std::vector<std::uint8_t> payload(size, 'p');
  // Fills until message 1 has been evicted, at which point the ring is full and further appends
  // have to make room. The newest_seq test covers the pool before its first message. Filling uses
  // Fast even in the flush runs, since this part is not timed.
  while (pool.header().newest_seq == 0 || pool.header().oldest_seq == 1) {
    if (!append_frame(pool, payload, 1000, Durability::Fast)) state.SkipWithError("fill failed");
  }
  for (auto _ : state) {
    auto r = append_frame(pool, payload, 1000, d);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append_FullRing)
    ->ArgNames({"bytes", "flush"})
    ->Args({100, 0})->Args({1024, 0})->Args({65536, 0})
    ->Args({100, 1})->Args({1024, 1})->Args({65536, 1});

// Groups of 32 messages under one lock hold, as `feed` from a file and the
// server's concurrent appends store them, into a full ring: every append
// evicts. Items are messages.
void BM_AppendGroup_FullRing(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Durability d = durability_of(state.range(1));
  constexpr std::size_t kGroup = 32;
  Pool pool = fresh_pool("group.tarnwick", 8ull << 20);
  std::vector<std::uint8_t> payload(size, 'g');
  while (pool.header().newest_seq == 0 || pool.header().oldest_seq == 1) {
    if (!append_frame(pool, payload, 1000, Durability::Fast)) state.SkipWithError("fill failed");
  }
  std::vector<GroupFrame> frames(kGroup, GroupFrame{.payload = payload});
  for (auto _ : state) {
    auto done = append_frames(pool, frames, d);
    if (!done.status) state.SkipWithError(done.status.error().display().c_str());
  }
  // Counts messages, not groups: 1,000 passes give 32,000 items, so the rate can be set beside
  // that of BM_Append_FullRing.
  state.SetItemsProcessed(state.iterations() * kGroup);
}
BENCHMARK(BM_AppendGroup_FullRing)
    ->ArgNames({"bytes", "flush"})
    ->Args({100, 0})->Args({1024, 0})->Args({100, 1});

// N processes each appending kPerProcess 100-byte messages to one pool, or
// writing them to one plain file under flock (`baseline`). Wall time.
constexpr int kPerProcess = 20'000;

void BM_ConcurrentAppenders(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  const bool baseline = state.range(1) != 0;
  const fs::path path = bench_dir() / (baseline ? "concurrent.log" : "concurrent.tarnwick");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    if (baseline) {
      ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    } else {
      fresh_pool("concurrent.tarnwick", 64ull << 20);
    }
    state.ResumeTiming();
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
      // A child must leave through _exit: a normal exit would run the static destructors copied by
      // fork and delete the bench_dir directory under the other processes.
      pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<std::uint8_t> payload(100, 'c');
        if (baseline) {
          // Opened after the fork because a flock lock belongs to the open file description.
          // Children using one inherited descriptor would share a single lock and never wait for
          // each other.
          int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          for (int i = 0; i < kPerProcess; ++i) {
            ::flock(fd, LOCK_EX);
            (void)!::write(fd, payload.data(), payload.size());
            ::flock(fd, LOCK_UN);
          }
        } else {
          auto pool = open_pool_file(path);
          if (!pool) ::_exit(1);
          for (int i = 0; i < kPerProcess; ++i) {
            if (!append_frame(*pool, payload, 1000, Durability::Fast)) ::_exit(2);
          }
        }
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations() * procs * kPerProcess);
}
// Real time is needed because the work happens in the children, whose CPU time the parent's own
// timer does not see.
BENCHMARK(BM_ConcurrentAppenders)
    ->ArgNames({"procs", "baseline"})
    ->Args({1, 1})->Args({1, 0})->Args({2, 1})->Args({2, 0})->Args({4, 1})->Args({4, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- reads -----------------------------------------------------------------

// 10,000 retained 100-byte messages; random reads through the index
// (capacity covers them all) or, with capacity 0, by walking from the tail.
void BM_ReadBySeq(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  constexpr std::uint64_t kMessages = 10'000;
  // Both variants get a file of the same size, 4,460,544 bytes, and differ only in name and index
  // capacity. The 10,000 payloads take 1,000,000 bytes, well inside the 4 MiB term.
  Pool pool = fresh_pool(indexed ? "read_idx.tarnwick" : "read_scan.tarnwick", 4096 + 16 * 16384 + (4ull << 20),
                         indexed ? std::optional<std::uint32_t>(16384) : std::optional<std::uint32_t>(0));
  std::vector<std::uint8_t> payload(100, 'r');
  for (std::uint64_t i = 0; i < kMessages; ++i) (void)append_frame(pool, payload, 1000, Durability::Fast);
  // The fixed seed gives both variants the same sequence of reads. Sequence numbers start at 1, so
  // 1 + rng() % 10,000 covers 1 to 10,000.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto f = read_frame_by_seq(pool, 1 + rng() % kMessages);
    if (!f) state.SkipWithError(f.error().display().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadBySeq)->ArgNames({"indexed"})->Arg(1)->Arg(0);

// A cursor from the oldest of 100,000 retained messages until it is idle.
void BM_CursorCatchUp(benchmark::State& state) {
  constexpr std::uint64_t kMessages = 100'000;
  // The size is worked out from frame_length(100) so that all 100,000 frames fit; if the oldest
  // were evicted, the count check below would fail.
  Pool pool = fresh_pool("catchup.tarnwick", 4096 + 16 * 65536 + kMessages * frame_length(100) + 4096);
  std::vector<std::uint8_t> payload(100, 'k');
  for (std::uint64_t i = 0; i < kMessages; ++i) (void)append_frame(pool, payload, 1000, Durability::Fast);
  for (auto _ : state) {
    Cursor c;
    std::uint64_t n = 0;
    for (;;) {
      auto step = cursor_next(c, pool);
      // Both an error and any step other than a StoredFrame end the loop; the count after it tells
      // a full catch-up from an early stop.
      if (!step || !std::holds_alternative<StoredFrame>(*step)) break;
      ++n;
    }
    if (n != kMessages) state.SkipWithError("catch-up missed messages");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_CursorCatchUp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
