// The real `serve` runs one worker thread per CPU it may run on (its
// affinity mask, inherited from whoever started it), not one per CPU of the
// machine.
#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

// The threads of `pid` that run connections.
std::size_t workers_of(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    n += name == "tarnwick-worker";
  }
  return n;
}

// The worker count of a server started while this thread may run on the
// first `cpus` of `allowed` only.
std::size_t server_threads_on(const std::vector<int>& allowed, std::size_t cpus) {
  cpu_set_t before;
  EXPECT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (std::size_t i = 0; i < cpus; ++i) CPU_SET(allowed[i], &mask);
  EXPECT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
  ServeEnv env;
  Server server(env);
  EXPECT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_TRUE(server.ready());
  const std::size_t threads = workers_of(server.pid());
  EXPECT_EQ(server.stop().code, 0);
  return threads;
}

TEST(ServeWorkers, OneWorkerThreadForEachCpuTheProcessMayRunOn) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  if (allowed.size() < 2) GTEST_SKIP() << "this process may run on one CPU only";
  EXPECT_EQ(server_threads_on(allowed, 1), 1u);
  EXPECT_EQ(server_threads_on(allowed, 2), 2u);
}

}  // namespace
}  // namespace tarnwick::testing
