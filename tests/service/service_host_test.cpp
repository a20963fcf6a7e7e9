// The service host: the hidden mode started by hand (nothing on its
// streams, one system-log record), and the installed server under the
// private manager: started, logging to server.log, stopped by the manager
// and by SIGTERM, and a failing server reported.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/state_policy.hpp"
#include "platform/service_control.hpp"
#include "private_state/private_state.hpp"
#include "private_state/fixture.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_identity.hpp"
#include "support/hosted_installation.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace state = platform::service_state;

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a test
// body and before the fixtures are built. Inside a helper it would leave only the helper, and the
// test would go on without root.
#define REQUIRE_ROOT_FOR_HOST() \
  if (::geteuid() != 0) GTEST_SKIP() << "installed servers belong to root"

// A stand-in for the system log: a datagram socket whose records the test
// reads.
class EventLogStandIn {
 public:
  // path_ is built from dir_, so dir_ has to stay declared before it. The directory and socket
  // modes are opened up because the programs under test also run as the service account and as a
  // stranger, and sending to a Unix datagram socket needs search permission on the directory and
  // write permission on the socket.
  EventLogStandIn() : path_(dir_ / "log.sock") {
    ::chmod(dir_.path().c_str(), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path_.c_str(), 0777);
    // Set only once the socket is bound, and seen only by programs started later, so the object
    // has to exist before the run whose records are wanted.
    env_.set("TARNWICK_EVENT_LOG_SOCKET", path_.string());
  }
  ~EventLogStandIn() { ::close(fd_); }

  // Every record waiting, without blocking.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    char buffer[16384];
    for (;;) {
      // Each recv takes one datagram, so one element is one whole record, cut at 16384 bytes if
      // longer. An empty queue gives -1 and ends the loop, as would an error; an empty datagram
      // gives 0 and still counts as a record. Reading empties the queue, so the next call sees
      // only newer records.
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  TempDir dir_;
  fs::path path_;
  EnvGuard env_;
  int fd_ = -1;
};

// The message of a record: what follows "tarnwick[pid]: ", after the
// priority of an error.
std::string event_message(const std::string& record) {
  // A syslog priority is facility times 8 plus severity: 1 * 8 + 3 = 11, a user-level error.
  EXPECT_TRUE(record.starts_with("<11>")) << record;
  const auto at = record.find(" tarnwick[");
  // The search for the closing bracket starts at the program's name, so an earlier "]: " cannot
  // match. From " tarnwick[42]: Usage: x" the result is "Usage: x". If the name is absent, the
  // second search starts at npos and finds nothing either.
  const auto colon = record.find("]: ", at);
  if (at == std::string::npos || colon == std::string::npos) return "unparsed: " + record;
  return record.substr(colon + 3);
}

TEST(InstalledStatePolicy, StateOfAnInstalledPoolFollowsItsInstallation) {
  REQUIRE_ROOT_FOR_HOST();
  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager);
  const platform::PrivateStatePolicy expected{0, install.service_uid()};
  for (const fs::path& path : {install.pools() / ".tarnwick-serve", install.pools() / ".tarnwick-serve/keys.json",
                               install.pools() / ".tarnwick-serve/service/registry/x.json"}) {
    // The result has two layers: the outer one says whether the lookup worked, the inner optional
    // whether a policy applies. The paths are resolved before this test creates keys.json.
    auto policy = api::resolve_private_state_policy(path);
    ASSERT_TRUE(policy) << policy.error().display();
    EXPECT_EQ(*policy, std::optional<platform::PrivateStatePolicy>(expected)) << path;
  }
  auto outside = api::resolve_private_state_policy(install.pools() / "a.tarnwick");
  ASSERT_TRUE(outside);
  // A pool file beside the state directory is a successful lookup with no policy, not an error.
  EXPECT_FALSE(*outside);
  // What the server state code writes there is shared with the service.
  auto written = private_state::create_private_state_file(install.pools() / ".tarnwick-serve/keys.json");
  ASSERT_TRUE(written) << written.error().display();
  // Root could read the file whatever its permissions, so only a read under the service's own uid
  // shows that it is shared.
  EXPECT_EQ(run_as_account(install.service_uid(),
                           [&] {
                             return api::read_private_state_file(install.pools() / ".tarnwick-serve/keys.json") ? 0
                                                                                                               : 1;
                           }),
            0);
}

TEST(ServiceHostByHand, FailsQuietlyWithOneSystemLogRecord) {
  REQUIRE_ROOT_FOR_HOST();
  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager);
  EventLogStandIn events;
  const fs::path copy = manager.dir() / "copy-setup.json";
  fs::copy_file(install.setup_path(), copy);
  // Copying the contents does not carry over ownership, so the permissions are applied again for
  // the same service account. The copy then differs from the real setup in its place alone, and
  // the refusal below can be put down to that.
  ASSERT_TRUE(service::apply_installation_permissions(copy, std::string("0"), install.installed().service_sid));

  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    std::string message;
  };
  const std::string setup = install.setup_path().string();
  // The cases get further one by one: no setup named, one that cannot be reached, the wrong
  // account, a setup the caller may not read, the right account with the wrong file, and last the
  // right account and file with no manager behind them.
  const std::vector<Case> cases = {
      {{"__tarnwick_service"}, 0, "Usage: missing service setup"},
      {{"__tarnwick_service", "/nonexistent/setup.json"}, 0,
       "Io: failed to access service state (path: /nonexistent/setup.json): failed to pin directory /nonexistent: "
       "No such file or directory (os error 2)"},
      // Any user but the service account, root included; others may not
      // even read the setup.
      {{"__tarnwick_service", setup, "ignored"}, 0, "Usage: service process does not match installed account"},
      {{"__tarnwick_service", setup}, kStranger,
       "Io: failed to access service state (path: " + setup + "): Permission denied (os error 13)"},
      // The service account itself, with a faithful copy elsewhere.
      {{"__tarnwick_service", copy.string()}, install.service_uid(),
       "Usage: service process does not match installed account"},
      // The service account, but not started by the manager.
      {{"__tarnwick_service", setup}, install.service_uid(),
       "Io: failed to connect service host to the service manager: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    Io io;
    io.uid = c.uid;
    Outcome run = run_tarnwick(c.args, io);
    EXPECT_EQ(run.code, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, "") << c.message;
    const auto records = events.records();
    // Earlier cases have already drained the socket, so the one record belongs to this run. The
    // assertion also guards the index below.
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(event_message(records[0]), c.message);
  }
  // A word with a value joined to it is no hidden mode.
  Outcome joined = run_tarnwick({"__tarnwick_service=" + setup});
  // This is refused openly, with code 2 and text on the error stream, where the hidden mode exits
  // with 1 and stays silent.
  EXPECT_EQ(joined.code, 2);
  EXPECT_NE(joined.err, "");
  EXPECT_TRUE(events.records().empty());
}

// The state the manager reports for the installation's service.
platform::ServiceStatusRecord hosted_status(const HostedInstallation& install) {
  // A failed query fails the test even inside a polling loop where a later attempt succeeds; the
  // default record only lets the caller carry on.
  auto status = platform::query_service(install.service_name());
  EXPECT_TRUE(status);
  return status ? *status : platform::ServiceStatusRecord{};
}

// Waits until the server of the installation answers as registered.
bool hosted_server_answers(const HostedInstallation& install) {
  return service_eventually([&] {
    // Both sides have to agree: exactly one registration in the pool directory, and the manager
    // reporting the service as running.
    auto live = service::read_service_registrations(install.installed().setup.pool_dir);
    return live && live->size() == 1 && hosted_status(install).current_state == state::kRunning;
  });
}

// Waits until the service reports stopped and its process `pid` has ended.
bool hosted_stopped(const HostedInstallation& install, std::uint32_t pid) {
  auto watch = platform::open_process_exit_watch(static_cast<pid_t>(pid));
  // If no watch can be opened, the process is taken as already gone. Otherwise only a result of 1
  // counts as ended, and a timeout makes the whole check false without polling the manager.
  const bool ended = !watch || platform::wait_process_exit(*watch, 20000) == 1;
  if (watch) ::close(*watch);
  return ended && service_eventually([&] { return hosted_status(install).current_state == state::kStopped; });
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServiceHostUnderManager, ServesLogsAndStopsOnTheManagersStopAndSigterm) {
  REQUIRE_ROOT_FOR_HOST();
  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager);
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // server opens the log. It must survive both runs.
  std::ofstream(install.log_path(), std::ios::app) << "an earlier run\n";
  const std::string banner = "Serving " + install.canonical();
  install.register_service();

  ASSERT_TRUE(platform::start_service(install.service_name()));
  ASSERT_TRUE(hosted_server_answers(install)) << read_text(install.log_path());
  auto live = service::read_service_registrations(install.installed().setup.pool_dir);
  ASSERT_TRUE(live && live->size() == 1);
  // Taken while the server runs, because the wait for its end needs the pid. Matching it with the
  // registration shows that the process the manager started is the one serving.
  const auto pid = hosted_status(install).process_id;
  EXPECT_EQ((*live)[0].pid, pid);
  // The installed server's own status: running, with its registered URL.
  auto status = service::installed_service_status(install.installed().setup);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->state, "running");
  EXPECT_EQ(status->local_url, (*live)[0].local_url);
  // Curl reaches it on the URL it registered.
  Outcome health = run_program("/usr/bin/curl", {"-q", "-sS", "--max-time", "20", (*live)[0].local_url + "/healthz"});
  EXPECT_EQ(health.code, 0) << health.err;

  auto stopping = platform::stop_service(install.service_name());
  ASSERT_TRUE(stopping);
  ASSERT_TRUE(hosted_stopped(install, pid));
  EXPECT_EQ(hosted_status(install).win32_exit_code, 0u);
  EXPECT_EQ(hosted_status(install).service_exit_code, 0u);
  const std::string first = read_text(install.log_path());
  EXPECT_TRUE(first.starts_with("an earlier run\n")) << first;
  EXPECT_EQ(count_of(first, banner), 1u) << first;

  ASSERT_TRUE(platform::start_service(install.service_name()));
  ASSERT_TRUE(hosted_server_answers(install)) << read_text(install.log_path());
  const auto second_pid = hosted_status(install).process_id;
  // The signal goes straight to the process, past the manager, and must still end as a clean stop
  // with exit code 0.
  ASSERT_EQ(::kill(static_cast<pid_t>(second_pid), SIGTERM), 0);
  ASSERT_TRUE(hosted_stopped(install, second_pid));
  EXPECT_EQ(hosted_status(install).win32_exit_code, 0u);
  const std::string both = read_text(install.log_path());
  // The second run may only append: the log begins with everything the first left, and the banner
  // count goes from 1 to 2.
  EXPECT_TRUE(both.starts_with(first)) << both;
  EXPECT_EQ(count_of(both, banner), 2u) << both;
  EXPECT_EQ(service::installed_service_status(install.installed().setup)->state, "stopped");
}

TEST(ServiceHostUnderManager, AServerThatCannotBindIsReportedInItsLog) {
  REQUIRE_ROOT_FOR_HOST();
  // A port some other program holds.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back. The
  // socket stays open until the end of the test, which keeps the server from binding that port.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager, taken);
  install.register_service();
  ASSERT_TRUE(platform::start_service(install.service_name()));
  ASSERT_TRUE(service_eventually([&] {
    auto s = hosted_status(install);
    // Stopped alone would also fit an ordinary stop, which leaves win32_exit_code at 0, so the
    // wait asks for both.
    return s.current_state == state::kStopped && s.win32_exit_code != 0;
  }));
  // 1066 is the Windows code for a service-specific error; the service's own code, here 1, is then
  // in service_exit_code.
  EXPECT_EQ(hosted_status(install).win32_exit_code, 1066u);
  EXPECT_EQ(hosted_status(install).service_exit_code, 1u);
  const std::string log = read_text(install.log_path());
  EXPECT_TRUE(log.ends_with("Io: failed to bind local administration listener: Address already in use (os error 98)\n"))
      << log;
  // The same stopped state reads as "failed" here and as "stopped" after a clean exit.
  EXPECT_EQ(service::installed_service_status(install.installed().setup)->state, "failed");
  ::close(holder);
}

}  // namespace
}  // namespace tarnwick::testing
