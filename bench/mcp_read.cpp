// A read batch of 1,000 messages through `tarnwick mcp` (five tarnwick_read
// calls of 200, each resuming at the previous next_after_seq) against
// `tarnwick follow --tail 1000 --no-follow` of the same messages, both as
// whole processes with output to /dev/null; and the in-process batch reader
// alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "mcp/read_batch.hpp"

namespace {

// Must stay a multiple of 200, the batch size in both the request file and the in-process loop,
// and must match the literal 1000 given to --tail.
constexpr int kMessages = 1000;

struct Setup {
  std::filesystem::path dir;
  std::filesystem::path requests;
  Setup() {
    // A char array, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/tarnwick-bench-mcp-XXXXXX";
    dir = ::mkdtemp(pattern);
    tarnwick::api::LocalClient client(dir);
    auto created = client.create_pool(tarnwick::core::PoolTarget::name("p"), tarnwick::core::CreateOptions{8 << 20, std::nullopt});
    if (!created) std::abort();
    auto pool = client.open_pool(tarnwick::core::PoolTarget::name("p"));
    for (int n = 0; n < kMessages; ++n) {
      nlohmann::json data = {{"n", n}, {"kind", "reading"}, {"value", n * 0.5}, {"ok", true}};
      if (!tarnwick::api::append_json_now(*pool, data, {}, tarnwick::core::Durability::Fast)) std::abort();
    }
    requests = dir / "requests.jsonl";
    // The stream is closed when the constructor returns, so the requests are fully written before
    // a child reads them.
    std::ofstream out(requests);
    for (int i = 0; i < kMessages / 200; ++i) {
      // after_seq is computed in advance: the pool is new, so its messages are numbered 1 to
      // 1,000, and the five requests resume after 0, 200, 400, 600 and 800. One request goes on
      // each line.
      out << R"({"jsonrpc":"2.0","id":)" << i
          << R"(,"method":"tools/call","params":{"name":"tarnwick_read","arguments":{"pool":"p","count":200,"after_seq":)"
          << i * 200 << "}}}\n";
    }
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

// Made on first use, which each benchmark does before its loop, and shared by all three. The
// directory goes when the static is destroyed at exit.
Setup& setup() {
  static Setup s;
  return s;
}

// Runs the program with standard input from `input` and output discarded.
void run(const std::vector<std::string>& args, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program = TARNWICK_BIN;
  argv.push_back(program.data());
  // posix_spawn wants char* but does not change the strings. The pointers lead into args and
  // program, which both outlive the call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Aborts on a signal or a non-zero exit, so a command that failed early is not timed as a fast
  // one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_McpReadBatches(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) run({"--dir", s.dir.string(), "mcp"}, s.requests.string());
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_FollowNoFollow(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    run({"--dir", s.dir.string(), "--format", "json", "follow", "p", "--tail", "1000", "--no-follow"}, "/dev/null");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_ReadBatchInProcess(benchmark::State& state) {
  Setup& s = setup();
  tarnwick::api::LocalClient client(s.dir);
  auto pool = client.open_pool(tarnwick::core::PoolTarget::name("p"));
  for (auto _ : state) {
    for (std::uint64_t cursor = 0; cursor < kMessages; cursor += 200) {
      tarnwick::mcp::ReadRequest request;
      request.count = 200;
      request.cursor = cursor;
      auto batch = tarnwick::mcp::read_matching_messages(*pool, tarnwick::mcp::ReadBounds{1, kMessages}, request);
      // The result's JSON is built inside the timed loop, so the figure covers formatting as well
      // as reading, but no process start.
      benchmark::DoNotOptimize(tarnwick::mcp::read_result_json(*batch, std::nullopt));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

// Real time, because the work is done in a child process that the parent's CPU time leaves out.
BENCHMARK(BM_McpReadBatches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FollowNoFollow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBatchInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
