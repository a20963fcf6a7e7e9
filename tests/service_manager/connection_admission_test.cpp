// How the manager shares its connections out among the accounts that reach
// its socket, seen from processes of those accounts: the manager runs in
// the test on a held clock, so a connection is dropped for its silence only
// when the test moves the clock. The accounts are bare uids, named by no
// account entry and owned by nothing else.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service_control.hpp"
#include "support/manager_connections.hpp"
#include "support/service_manager_fixture.hpp"
#include "support/stepped_manager.hpp"

namespace tarnwick::testing {
namespace {

namespace right = platform::service_right;
namespace code = platform::service_code;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as root"

constexpr uid_t kFirstAccount = 3900000000u;
constexpr uid_t kFirstOwner = 3900001000u;

// Once root's request is answered, the manager has dealt with every
// connection made before it: turned away ones have their answer.
void settle() { ASSERT_TRUE(platform::connect_service_manager()); }

// A service that `owners` may start and stop, as an installation grants its
// owner.
void create_owned_service(const std::string& name, const std::vector<uid_t>& owners) {
  platform::ServiceDefinition d;
  d.name = name;
  d.config.command_line = "\"/bin/true\"";
  d.config.account = "nobody";
  for (uid_t owner : owners) {
    d.access.push_back({owner, right::kQueryConfig | right::kQueryStatus | right::kStart | right::kStop});
  }
  ASSERT_TRUE(platform::create_service(d));
}

// The outcome of one query by `uid`: 0 answered, else the manager's code.
int query_as(uid_t uid, const std::string& name) {
  return run_as_account(uid, [&] {
    auto status = platform::query_service(name);
    return status ? 0 : (status.error().code == code::kBusy ? 17 : 1);
  });
}

TEST(ServiceManagerConnections, AreSharedOutByAccountWithRoomKeptForRootAndOwners) {
  REQUIRE_ROOT();
  PrivateServiceManager scratch;
  SteppedManager stepped;
  std::vector<uid_t> owners;
  for (uid_t i = 0; i < 5; ++i) owners.push_back(kFirstOwner + i);
  create_owned_service("svc.shared", owners);
  // The service's own account may only query: that owns nothing.
  platform::ServiceDefinition queried;
  queried.name = "svc.queried";
  queried.config.command_line = "\"/bin/true\"";
  queried.config.account = "nobody";
  queried.access = {{kFirstAccount + 12, right::kQueryConfig | right::kQueryStatus}};
  ASSERT_TRUE(platform::create_service(queried));

  // One account holds at most 8.
  ManagerConnections first(kFirstAccount, 9);
  settle();
  EXPECT_EQ(first.states(), "........B");

  // Accounts that own no service hold at most 96 together.
  std::vector<std::unique_ptr<ManagerConnections>> others;
  for (uid_t i = 1; i < 12; ++i) others.push_back(std::make_unique<ManagerConnections>(kFirstAccount + i, 8));
  ManagerConnections late(kFirstAccount + 12, 1);
  settle();
  for (auto& other : others) EXPECT_EQ(other->states(), "........");
  EXPECT_EQ(late.states(), "B");
  EXPECT_EQ(query_as(kFirstAccount + 12, "svc.queried"), 17);

  // Owners still find room: four of them hold the other 32.
  EXPECT_EQ(query_as(owners[0], "svc.shared"), 0);
  std::vector<std::unique_ptr<ManagerConnections>> owned;
  for (std::size_t i = 0; i < 4; ++i) owned.push_back(std::make_unique<ManagerConnections>(owners[i], 8));
  settle();  // root's room: one quiet connection of an account owning nothing is closed
  for (auto& held : owned) EXPECT_EQ(held->states(), "........");
  EXPECT_EQ(first.states(), "B.......B");
  // With every place taken again, a fifth owner's takes the next: the
  // oldest of those that hold most.
  ManagerConnections last(owners[4], 1);
  EXPECT_EQ(query_as(owners[4], "svc.shared"), 0);
  EXPECT_EQ(last.states(), ".");
  EXPECT_EQ(others[0]->states(), "B.......");
  for (std::size_t i = 1; i < others.size(); ++i) EXPECT_EQ(others[i]->states(), "........");
  // An owner holds no more than 8 either.
  EXPECT_EQ(query_as(owners[0], "svc.shared"), 17);
}

TEST(ServiceManagerConnections, AQuietOneIsClosedBeforeOneThatIsSendingItsRequest) {
  REQUIRE_ROOT();
  PrivateServiceManager scratch;
  SteppedManager stepped;
  ManagerConnections quiet(kFirstAccount, 1);
  ManagerConnections sending(kFirstAccount + 1, 1, false, "op=connect");
  settle();
  struct Step {
    std::int64_t advance;
    std::string quiet;
    std::string sending;
  };
  for (const Step& step : std::vector<Step>{{999, ".", "."}, {1, "B", "."}, {3999, "B", "."}, {1, "B", "B"}}) {
    stepped.advance(step.advance);
    settle();
    EXPECT_EQ(quiet.states(), step.quiet) << step.advance;
    EXPECT_EQ(sending.states(), step.sending) << step.advance;
  }
}

}  // namespace
}  // namespace tarnwick::testing
