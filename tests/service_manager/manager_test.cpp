// The service manager as its clients see it: a private manager in a
// scratch directory, reached through the platform client.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/service_control.hpp"
#include "platform/unix_socket.hpp"
#include "service_manager/command_line.hpp"
#include "support/service_manager_fixture.hpp"
#include "support/stepped_manager.hpp"
#include "service_manager/service_manager.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using platform::ServiceDefinition;
namespace code = platform::service_code;
namespace right = platform::service_right;
namespace state = platform::service_state;
namespace start_type = platform::service_start;

// The uid the tests expect behind the account name "nobody", which is the default in
// manager_test_service. The rights test also uses it as an account that no access entry mentions.
constexpr uid_t kNobody = 65534;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: from a
// helper it would leave only the helper and the test would go on. It comes before the fixtures, so
// a skipped test starts nothing.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as root"

// The access list stays empty, so a test that needs accounts other than root to reach the service
// must fill it in before create_service.
ServiceDefinition manager_test_service(const std::string& name, const std::string& command,
                                       std::uint32_t start = start_type::kManual, const std::string& account = "nobody") {
  ServiceDefinition d;
  d.name = name;
  d.config.start_type = start;
  d.config.command_line = command;
  d.config.account = account;
  return d;
}

// A failed query gives 0 instead of reading a result that is not there, so the polling lambdas can
// call this without a check of their own.
std::uint32_t state_of(const std::string& name) {
  auto status = platform::query_service(name);
  return status ? status->current_state : 0;
}

// Gives 0 for success, so comparing with a code also fails when the call unexpectedly succeeds.
// The reverse does not hold: an error that never reached a manager carries code 0 as well, with
// the reason in os_error. Success is therefore asserted on the result itself.
template <class T>
int failure_code(const platform::ServiceResult<T>& result) {
  return result ? 0 : result.error().code;
}

TEST(ServiceManager, CreatesStartsQueriesAndStopsAService) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  ASSERT_TRUE(platform::connect_service_manager());
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.a", manager.service_command("run"))));
  // The refused duplicate names a different command, so the config read next also shows that the
  // refusal left the first definition untouched.
  EXPECT_EQ(failure_code(platform::create_service(manager_test_service("svc.a", "\"/bin/true\""))), code::kExists);

  auto config = platform::query_service_config("svc.a");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->command_line, manager.service_command("run"));
  EXPECT_EQ(config->account, "nobody");
  EXPECT_EQ(config->start_type, start_type::kManual);
  EXPECT_EQ(config->service_type, platform::kServiceOwnProcess);

  auto before = platform::query_service("svc.a");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->current_state, state::kStopped);
  EXPECT_EQ(before->process_id, 0u);
  // Stopping a service that is already stopped is an error with its own code, not a silent
  // success.
  EXPECT_EQ(failure_code(platform::stop_service("svc.a")), code::kNotActive);

  ASSERT_TRUE(platform::start_service("svc.a"));
  // A successful start_service does not mean the service is running yet, as it may still be
  // start-pending, so the state is polled before anything relies on it.
  ASSERT_TRUE(service_eventually([] { return state_of("svc.a") == state::kRunning; }));
  EXPECT_EQ(failure_code(platform::start_service("svc.a")), code::kAlreadyRunning);
  auto running = platform::query_service("svc.a");
  ASSERT_TRUE(running);
  ASSERT_NE(running->process_id, 0u);
  // The service runs as its own account.
  {
    std::ifstream log(manager.start_log());
    std::string line;
    // The first line is "start " and the uid the process had, here "start 65534".
    std::getline(log, line);
    EXPECT_EQ(line, "start " + std::to_string(kNobody));
  }

  // The watch has to be opened while the process is known to be alive. After the stop the pid may
  // be gone, or already belong to another process.
  auto watch = platform::open_process_exit_watch(static_cast<pid_t>(running->process_id));
  ASSERT_TRUE(watch);
  ASSERT_TRUE(platform::stop_service("svc.a"));
  EXPECT_EQ(platform::wait_process_exit(*watch, 20000), 1);
  ::close(*watch);
  // The process has ended by now, but the manager's record of it may lag behind, so the state is
  // still polled.
  ASSERT_TRUE(service_eventually([] { return state_of("svc.a") == state::kStopped; }));
  auto after = platform::query_service("svc.a");
  EXPECT_EQ(after->win32_exit_code, 0u);
  EXPECT_EQ(after->process_id, 0u);

  EXPECT_EQ(failure_code(platform::open_service("svc.none", right::kQueryStatus)), code::kDoesNotExist);
}

TEST(ServiceManager, RefusesAStopWhileTheServiceStarts) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  // The slow-start service stays start-pending until this file exists, which lets the test hold it
  // in that state for as long as it needs.
  const fs::path gate = manager.dir() / "gate";
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.slow", manager.service_command("slow-start", gate))));
  ASSERT_TRUE(platform::start_service("svc.slow"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.slow") == state::kStartPending; }));
  auto refused = platform::stop_service("svc.slow");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, code::kCannotAcceptControl);
  std::ofstream(gate).flush();
  // The refused stop must leave no trace: once the gate opens, the start completes as usual, and
  // only a new stop ends the service.
  ASSERT_TRUE(service_eventually([] { return state_of("svc.slow") == state::kRunning; }));
  ASSERT_TRUE(platform::stop_service("svc.slow"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.slow") == state::kStopped; }));
}

TEST(ServiceManager, StartTypesAndErrorExits) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  // Disabled at first, then made manual. The same service thus shows the refused start and, later,
  // how an error exit is recorded.
  ASSERT_TRUE(platform::create_service(
      manager_test_service("svc.off", manager.service_command("fail-exit"), start_type::kDisabled)));
  EXPECT_EQ(failure_code(platform::start_service("svc.off")), code::kDisabled);
  // The refusal came before any process was launched, not after one had been started and ended.
  EXPECT_EQ(manager.starts(), 0u);
  // 7 is no start type and is turned down as a bad request. It has nothing to do with the exit
  // code 7 checked below.
  EXPECT_EQ(failure_code(platform::change_service_start_type("svc.off", 7)), code::kInvalidRequest);
  ASSERT_TRUE(platform::change_service_start_type("svc.off", start_type::kManual));
  ASSERT_TRUE(platform::start_service("svc.off"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.off") == state::kRunning; }));
  ASSERT_TRUE(platform::stop_service("svc.off"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.off") == state::kStopped; }));
  auto status = platform::query_service("svc.off");
  // A service's own error takes two fields: win32_exit_code holds only the marker that says to
  // look further, and service_exit_code holds the value itself, here 7.
  EXPECT_EQ(status->win32_exit_code, static_cast<std::uint32_t>(code::kServiceSpecificError));
  EXPECT_EQ(status->service_exit_code, 7u);

  // A command that cannot be run fails the start, and a process that ends
  // without reporting has crashed.
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.bad", "relative/program")));
  EXPECT_EQ(failure_code(platform::start_service("svc.bad")), code::kStartFailed);
  // /bin/true exits with 0, yet this counts as aborted: what matters is that the process never
  // reported, not its exit code. The start itself succeeds, since the process could be launched.
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.crash", "\"/bin/true\"")));
  ASSERT_TRUE(platform::start_service("svc.crash"));
  ASSERT_TRUE(service_eventually([] {
    auto s = platform::query_service("svc.crash");
    // The state alone would not do, because a service that has never run is stopped too. Both
    // fields come from one query, so they belong to the same moment.
    return s && s->current_state == state::kStopped && s->win32_exit_code == code::kProcessAborted;
  }));
}

// Whoever waits for a stop to act on what the service held (an update
// swapping its files, a rollback taking its lock) must wait for the process.
TEST(ServiceManager, AProcessThatReportedStoppedIsStoppingUntilItExits) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  // The slow-exit service reports that it has stopped but keeps its process alive until this file
  // exists.
  const fs::path gate = manager.dir() / "gate";
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.linger", manager.service_command("slow-exit", gate))));
  ASSERT_TRUE(platform::start_service("svc.linger"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.linger") == state::kRunning; }));
  auto running = platform::query_service("svc.linger");
  ASSERT_TRUE(running);
  // Kept to show later that the stopping service is still this very process and not a new one.
  const std::uint32_t pid = running->process_id;
  ASSERT_TRUE(platform::stop_service("svc.linger"));
  // The stop report has arrived once the manager refuses another stop.
  ASSERT_TRUE(service_eventually([] { return failure_code(platform::stop_service("svc.linger")) == code::kNotActive; }));
  auto stopping = platform::query_service("svc.linger");
  ASSERT_TRUE(stopping);
  // The service's own report is not enough for kStopped: while the process lives, the manager
  // shows it as stopping and keeps its pid.
  EXPECT_EQ(stopping->current_state, state::kStopPending);
  EXPECT_EQ(stopping->process_id, pid);
  // A start is refused as well, so two processes of one service never overlap here.
  EXPECT_EQ(failure_code(platform::start_service("svc.linger")), code::kAlreadyRunning);
  std::ofstream(gate).flush();
  ASSERT_TRUE(service_eventually([] { return state_of("svc.linger") == state::kStopped; }));
  auto stopped = platform::query_service("svc.linger");
  EXPECT_EQ(stopped->process_id, 0u);
  // Exiting after a stop report is a clean end with code 0, unlike svc.crash above, which ended
  // without any report.
  EXPECT_EQ(stopped->win32_exit_code, 0u);
}

TEST(ServiceManager, DeletesARunningServiceOnceItStops) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.del", manager.service_command("run"))));
  ASSERT_TRUE(platform::start_service("svc.del"));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.del") == state::kRunning; }));
  // Deleting succeeds at once but only marks the running service. Its name stays taken, and open,
  // create and start all answer with the same code until the process has gone.
  ASSERT_TRUE(platform::delete_service("svc.del"));
  EXPECT_EQ(failure_code(platform::open_service("svc.del", right::kQueryStatus)), code::kMarkedForDelete);
  EXPECT_EQ(failure_code(platform::create_service(manager_test_service("svc.del", "\"/bin/true\""))),
            code::kMarkedForDelete);
  EXPECT_EQ(failure_code(platform::start_service("svc.del")), code::kMarkedForDelete);
  // A stop is still accepted for a marked service; here it is what lets the deletion finish.
  ASSERT_TRUE(platform::stop_service("svc.del"));
  ASSERT_TRUE(service_eventually([] {
    return failure_code(platform::open_service("svc.del", right::kQueryStatus)) == code::kDoesNotExist;
  }));
  // Gone from the database too.
  manager.stop();
  // The new manager reads its services from the database, so a record left behind would bring the
  // service back.
  manager.start();
  EXPECT_EQ(failure_code(platform::open_service("svc.del", right::kQueryStatus)), code::kDoesNotExist);
}

TEST(ServiceManager, StartsTheAutomaticServicesWhenItStarts) {
  REQUIRE_ROOT();
  PrivateServiceManager manager;
  manager.start();
  ASSERT_TRUE(platform::create_service(
      manager_test_service("svc.boot", manager.service_command("run"), start_type::kAutomatic)));
  ASSERT_TRUE(platform::create_service(manager_test_service("svc.hand", manager.service_command("run"))));
  // Creating an automatic service does not start it; that happens only when a manager starts.
  EXPECT_EQ(state_of("svc.boot"), state::kStopped);
  manager.stop();
  manager.start();
  ASSERT_TRUE(service_eventually([] { return state_of("svc.boot") == state::kRunning; }));
  EXPECT_EQ(state_of("svc.hand"), state::kStopped);
  // The start log covers both services, so a count of 1 also shows that svc.hand was never
  // launched.
  EXPECT_EQ(manager.starts(), 1u);
  // Its end stops what it started.
  auto status = platform::query_service("svc.boot");
  auto watch = platform::open_process_exit_watch(static_cast<pid_t>(status->process_id));
  ASSERT_TRUE(watch);
  manager.stop();
  // With a wait of 0 the process must have ended before manager.stop() returned, not shortly
  // after.
  EXPECT_EQ(platform::wait_process_exit(*watch, 0), 1);
  ::close(*watch);
}

// Needs no root, because the fixture is made but its manager is never started.
TEST(ServiceManager, WithoutAManagerEveryCallFails) {
  PrivateServiceManager manager;
  auto none = platform::connect_service_manager();
  ASSERT_FALSE(none);
  // No manager answered, so there is no service code; the reason is in os_error, where ENOENT
  // means that the socket path does not exist.
  EXPECT_EQ(none.error().code, 0);
  EXPECT_EQ(none.error().os_error, ENOENT);
  EXPECT_FALSE(platform::query_service("svc.a"));
}

TEST(ServiceManager, GrantsEachAccountOnlyItsRights) {
  REQUIRE_ROOT();
  // Declared before the manager and so destroyed after it: the accounts outlast the manager and
  // the service that runs under one of them.
  TestAccount owner("o");
  TestAccount account("s");
  PrivateServiceManager manager;
  manager.start();
  ServiceDefinition d = manager_test_service("svc.peer", manager.service_command("run"), start_type::kManual,
                                             account.name());
  // Neither entry includes kDelete, so both accounts are refused a delete below.
  d.access = {{owner.uid(), right::kQueryConfig | right::kQueryStatus | right::kStart | right::kStop},
              {account.uid(), right::kQueryConfig | right::kQueryStatus}};
  ASSERT_TRUE(platform::create_service(d));
  const std::string name = d.name;

  // Another account may do nothing, and learns nothing.
  EXPECT_EQ(run_as_account(kNobody, [&] {
              // An account without rights is told that the service does not exist, since a denial
              // would reveal that it does. Creating a service has no such secret to keep and is
              // plainly denied.
              if (failure_code(platform::start_service(name)) != code::kDoesNotExist) return 1;
              auto q = platform::query_service(name);
              if (q || q.error().code != code::kDoesNotExist) return 2;
              if (failure_code(platform::create_service(manager_test_service("svc.x", "\"/bin/true\""))) !=
                  code::kAccessDenied) {
                return 3;
              }
              return 0;
            }),
            0);
  // The owner starts and queries.
  EXPECT_EQ(run_as_account(owner.uid(), [&] {
              if (!platform::open_service(name, right::kStart | right::kStop | right::kQueryStatus)) return 1;
              // The owner may see the service, so a right it lacks is answered with a denial and
              // not with kDoesNotExist.
              if (failure_code(platform::open_service(name, right::kDelete)) != code::kAccessDenied) return 2;
              if (!platform::start_service(name)) return 3;
              return 0;
            }),
            0);
  ASSERT_TRUE(service_eventually([&] { return state_of(name) == state::kRunning; }));
  // The service account may only query.
  EXPECT_EQ(run_as_account(account.uid(), [&] {
              auto q = platform::query_service(name);
              if (!q || q->current_state != state::kRunning) return 1;
              auto stop = platform::stop_service(name);
              if (stop || stop.error().code != code::kAccessDenied) return 2;
              if (failure_code(platform::delete_service(name)) != code::kAccessDenied) return 3;
              if (failure_code(platform::start_service(name)) != code::kAccessDenied) return 4;
              return 0;
            }),
            0);
  // The owner stops it, but may not delete it.
  EXPECT_EQ(run_as_account(owner.uid(), [&] {
              if (!platform::stop_service(name)) return 1;
              if (failure_code(platform::delete_service(name)) != code::kAccessDenied) return 2;
              return 0;
            }),
            0);
  ASSERT_TRUE(service_eventually([&] { return state_of(name) == state::kStopped; }));
  std::ifstream log(manager.start_log());
  std::string line;
  std::getline(log, line);
  // The owner asked for the start, but the process ran under the service's account.
  EXPECT_EQ(line, "start " + std::to_string(account.uid()));
}

TEST(ServiceManager, RestartsACrashedServiceAfterTwoFiveAndTenSeconds) {
  REQUIRE_ROOT();
  PrivateServiceManager scratch;  // the environment and the test service; the manager runs here
  SteppedManager stepped;

  // The crash-if service crashes for as long as this file exists, so the test decides which start
  // is the first to survive.
  const fs::path crash_flag = scratch.dir() / "crash";
  std::ofstream(crash_flag).flush();
  ASSERT_TRUE(platform::create_service(
      manager_test_service("svc.crashy", scratch.service_command("crash-if", crash_flag))));
  ASSERT_TRUE(platform::set_service_failure_actions("svc.crashy", true));
  auto crashed = [] {
    auto s = platform::query_service("svc.crashy");
    return s && s->current_state == state::kStopped && s->win32_exit_code == code::kProcessAborted;
  };
  ASSERT_TRUE(platform::start_service("svc.crashy"));
  ASSERT_TRUE(service_eventually([&] { return scratch.starts() == 1 && crashed(); }));

  std::size_t starts = 1;
  // The last delay repeats, so the wait stops growing at 10 seconds. Each pass stops 1 ms short,
  // sees no restart, then adds that last millisecond: for 2000 the clock moves by 1999 and then by
  // 1.
  for (std::int64_t delay : {2000, 5000, 10000, 10000}) {
    stepped.advance(delay - 1);
    EXPECT_TRUE(crashed());
    EXPECT_EQ(scratch.starts(), starts) << "restarted before " << delay << " ms";
    ++starts;
    // Removed before the clock releases the fifth start, so that this one finds no file and keeps
    // running.
    if (starts == 5) std::filesystem::remove(crash_flag);
    stepped.advance(1);
    ASSERT_TRUE(service_eventually([&] { return scratch.starts() == starts; })) << "no restart at " << delay;
    if (starts < 5) {
      // The next crash must be on record before the clock moves again, or the following delay
      // would not be counted from it.
      ASSERT_TRUE(service_eventually(crashed));
    }
  }
  ASSERT_TRUE(service_eventually([] { return state_of("svc.crashy") == state::kRunning; }));

  // A minute without failure: the next crash counts as the first again.
  stepped.advance(61000);
  const std::uint32_t first_pid = platform::query_service("svc.crashy").value_or(platform::ServiceStatusRecord{}).process_id;
  // A failed query leaves the pid at 0, and kill with 0 signals the caller's whole process group,
  // which would end the test run itself.
  ASSERT_NE(first_pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  ASSERT_TRUE(service_eventually(crashed));
  // 1999 and then 1 make the first delay of 2000 again; had the count carried on, the restart
  // would come only after 10000.
  stepped.advance(1999);
  EXPECT_EQ(scratch.starts(), 5u);
  stepped.advance(1);
  ASSERT_TRUE(service_eventually([&] { return scratch.starts() == 6; }));
  ASSERT_TRUE(service_eventually([] { return state_of("svc.crashy") == state::kRunning; }));

  // Without failure actions a crash stays a crash.
  ASSERT_TRUE(platform::set_service_failure_actions("svc.crashy", false));
  const std::uint32_t second_pid = platform::query_service("svc.crashy").value_or(platform::ServiceStatusRecord{}).process_id;
  ASSERT_NE(second_pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(second_pid), SIGKILL), 0);
  ASSERT_TRUE(service_eventually(crashed));
  // Twelve times the longest delay, so a restart that was merely late would show in the count.
  stepped.advance(120000);
  EXPECT_TRUE(crashed());
  EXPECT_EQ(scratch.starts(), 6u);
}

// The socket path at start: a socket a dead manager left is taken over,
// anything else there is refused, and a second manager of one database is
// refused while the first holds it.
TEST(ServiceManager, TakesOverOnlyADeadManagersSocket) {
  TempDir dir;
  service_manager::MonotonicClock clock;
  // Every configuration shares one state directory and differs only in its socket path, so
  // managers opened here compete for the same database.
  auto config_at = [&](const fs::path& socket) {
    return service_manager::ManagerConfig{socket, dir / "state", {}};
  };
  const fs::path socket = dir / "manager.sock";
  {
    // The listener closes at the end of this block but its file stays: a socket nobody listens on,
    // as a dead manager leaves it.
    auto left = platform::listen_unix_socket(socket, 0600, 1);
    ASSERT_TRUE(left);
  }
  auto entry = platform::path_entry(socket);
  ASSERT_TRUE(entry && *entry && (*entry)->socket);
  auto first = service_manager::ServiceManager::open(config_at(socket), clock);
  ASSERT_TRUE(first) << first.error();

  auto second = service_manager::ServiceManager::open(config_at(socket), clock);
  ASSERT_FALSE(second);
  // The socket is in use too, but the message names the state directory: the hold on the database
  // is what refuses the second manager.
  EXPECT_EQ(second.error(), "another service manager uses " + (dir / "state").string());
  // Destroys the manager inside the result. That removes its socket file and gives up the
  // database, which the next open needs in order to get as far as the socket path.
  first->reset();
  EXPECT_FALSE(platform::path_entry_exists(socket));

  std::ofstream(socket) << "x";
  auto refused = service_manager::ServiceManager::open(config_at(socket), clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), socket.string() + " exists and is not a socket");
  // The refusal must leave the foreign file where it is.
  EXPECT_TRUE(platform::path_entry_exists(socket));

  // A Unix socket address on Linux has room for 108 bytes, and the name alone takes 120. It is
  // still a valid file name, so only the socket limit is broken.
  const fs::path long_path = dir / std::string(120, 's');
  auto too_long = service_manager::ServiceManager::open(config_at(long_path), clock);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "socket path too long: " + long_path.string());
}

TEST(ServiceManager, SplitsStoredCommandLines) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // A backslash is special only in a run that ends at a quote. There each pair gives one
  // backslash, and an odd one left over makes the quote literal: two before a quote give one
  // backslash and close the argument, three give a backslash and a quote. In a\\b no quote
  // follows, so both stay. An empty pair of quotes is one empty argument, while an empty line has
  // none.
  const std::vector<Case> cases = {
      {R"("/opt/t w/tarnwick" __tarnwick_service "/opt/s/setup.json")",
       {"/opt/t w/tarnwick", "__tarnwick_service", "/opt/s/setup.json"}},
      {R"("a\\" "b")", {"a\\", "b"}},
      {R"("say \"hi\"")", {"say \"hi\""}},
      {R"(a\\b "c\\\"d")", {"a\\\\b", "c\\\"d"}},
      {"  plain\ttabs  ", {"plain", "tabs"}},
      {R"("")", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(service_manager::split_command_line(c.line), c.args) << c.line;
}

TEST(ServiceManager, ItsSystemdUnitVerifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  std::ifstream in(service_manager_unit());
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  const std::string installed = "/usr/local/bin/tarnwick-service-manager";
  auto at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos);
  // "ExecStart=" has 10 characters, so at + 10 is where the path begins. Only the path is
  // replaced, with the program under test, because verify complains about a command that is not
  // there; anything after it on the line stays.
  unit.replace(at + 10, installed.size(), service_manager_program());
  // The suffix has to stay, since systemd-analyze tells the kind of unit from the file name.
  const fs::path copy = dir / "tarnwick-service-manager.service";
  std::ofstream(copy) << unit;
  auto run = platform::run_captured({"/usr/bin/systemd-analyze", "verify", copy.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit.code, 0) << run->out << run->err;
  // Verify can print warnings and still exit with 0, so its error output must be empty as well.
  EXPECT_EQ(run->err, "");
}

}  // namespace
}  // namespace tarnwick::testing
