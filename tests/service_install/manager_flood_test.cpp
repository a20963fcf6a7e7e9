// The service manager's socket is open to every local account: another
// account's connections, however many and however quickly reopened, leave
// a pool's owner the room to install, stop, start and remove its server;
// and a manager that has no room for a caller says so, apart from one that
// is not running.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "platform/service_control.hpp"
#include "platform/unix_socket.hpp"
#include "service/service_identity.hpp"
#include "service/service_operations.hpp"
#include "service_install/service_install_support.hpp"
#include "support/manager_connections.hpp"
#include "support/stepped_manager.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(ServiceManagerFlood, AnotherAccountsReopenedConnectionsLeaveTheOwnerRoomForEveryCommand) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  TestAccount intruder("mgrflood");
  const auto addresses = free_loopback_addresses(2);
  ManagerConnections flood(intruder.uid(), 200, true);
  struct Step {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
      {"install", {"serve", "install", "--bind", addresses[0], "--remote-bind", addresses[1]}},
      {"stop", {"serve", "stop"}},
      {"start", {"serve", "start"}},
      {"uninstall", {"serve", "uninstall"}},
  };
  for (const Step& step : steps) {
    const std::size_t before = flood.reopened();
    const auto began = std::chrono::steady_clock::now();
    auto outcome = bench.tarnwick(step.args);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("%s: exit %d in %lld ms, %zu of the other account's connections reopened meanwhile\n", step.what,
                outcome.code, static_cast<long long>(took.count()), flood.reopened() - before);
    ASSERT_EQ(outcome.code, 0) << step.what << ": " << outcome.err;
  }
  EXPECT_FALSE(bench.service_registered());
  EXPECT_FALSE(bench.account_exists());
  // The flood went on throughout: far more than its 200 were made again.
  EXPECT_GT(flood.reopened(), 1000u);
}

TEST(ServiceManagerFlood, ABusyManagerIsToldApartFromOneThatIsNotRunning) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  const auto addresses = free_loopback_addresses(2);
  auto installed = bench.install(addresses[0], addresses[1]);
  ASSERT_EQ(installed.code, 0) << installed.err;
  const fs::path socket = *platform::service_manager_socket_path();
  const std::string start_hint(service::kStartManagerHint);

  // No manager: no socket, or one that a dead manager left.
  bench.manager().stop();
  auto none = bench.tarnwick({"serve", "stop"});
  EXPECT_EQ(none.code, 8) << none.err;
  EXPECT_EQ(error_of(none)["message"], "failed to open the service manager") << none.err;
  EXPECT_EQ(error_of(none)["hint"], start_hint) << none.err;
  EXPECT_EQ(error_of(none)["path"], socket.string()) << none.err;
  {
    auto left = platform::listen_unix_socket(socket, 0666, 1);
    ASSERT_TRUE(left);
  }
  auto dead = bench.tarnwick({"serve", "stop"});
  EXPECT_EQ(dead.code, 8) << dead.err;
  EXPECT_EQ(error_of(dead)["message"], "failed to open the service manager") << dead.err;
  EXPECT_EQ(error_of(dead)["hint"], start_hint) << dead.err;

  // A manager that runs but has no room: the owner's own account holds as
  // many connections as one account may, and the manager's clock stands
  // still, so none of them is dropped for its silence.
  SteppedManager manager;
  {
    ManagerConnections held(bench.owner(), 8);
    const auto began = std::chrono::steady_clock::now();
    auto busy = bench.tarnwick({"serve", "stop"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(busy.code, 5) << busy.err;
    EXPECT_EQ(error_of(busy)["kind"], "Busy") << busy.err;
    EXPECT_EQ(error_of(busy)["message"], "failed to open the service manager") << busy.err;
    EXPECT_EQ(error_of(busy)["hint"], std::string(service::kManagerBusyHint)) << busy.err;
    EXPECT_NE(busy.err.find("the service manager is busy (170)"), std::string::npos) << busy.err;
    // It asked again for a while before it said so.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_EQ(held.states(), "........");
  }
  auto stopped = bench.tarnwick({"serve", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
}  // namespace tarnwick::testing
