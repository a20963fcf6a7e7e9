// Installing, controlling and removing a pool directory's server as a
// background service: the request and its transport to the elevated
// helper, the checks of the privileged operation, and whole lifecycles
// against a private service manager, as root and through sudo.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state_policy.hpp"
#include "core/base64url.hpp"
#include "platform/file.hpp"
#include "platform/service_control.hpp"
#include "platform/system_account.hpp"
#include "service/elevated_operations.hpp"
#include "service/privileged_operation.hpp"
#include "service_install/service_install_support.hpp"
#include "support/raw_client.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// A complete request for the tests that only encode, parse or check one. The JSON test compares
// parts of the text letter by letter, so a changed value here has to be changed there too.
service::Request sample_install_request() {
  service::Request request;
  request.action = "install";
  request.pool_dir = "/srv/pools";
  request.owner = "1000";
  request.home = "/home/ana";
  request.source = "/usr/bin/tarnwick";
  request.options.bind = "127.0.0.1:9700";
  request.options.udp_follow = false;
  request.no_udp = true;
  request.result = "0123456789abcdef0123456789abcdef";
  return request;
}

// The form in which a request reaches the helper: the JSON bytes in base64url, as the single
// argument after `__tarnwick_admin`.
std::string admin_argument(const std::string& json) {
  return core::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Pins the text form as well as the round trip: the order of the first and last fields, the
// defaults of absent flags, and the refusal of missing and repeated fields.
TEST(ServiceRequest, TravelsAsCompactJsonWithItsFlagsOptional) {
  const service::Request request = sample_install_request();
  auto json = service::encode_service_request(request);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(R"({"action":"install","pool_dir":"/srv/pools","owner":"1000","home":"/home/ana",)"))
      << *json;
  EXPECT_TRUE(json->ends_with(R"("no_udp":true,"no_udp_follow":false,"result":"0123456789abcdef0123456789abcdef"})"))
      << *json;
  auto back = service::parse_service_request(*json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pool_dir, request.pool_dir);
  EXPECT_EQ(back->options, request.options);
  EXPECT_TRUE(back->no_udp);

  // With both flags erased the request must still parse, each flag reading as false. The field
  // `later`, which the parser doesn't know, must not make it fail.
  nlohmann::json value = nlohmann::json::parse(*json);
  value.erase("no_udp");
  value.erase("no_udp_follow");
  value["later"] = 1;
  auto defaulted = service::parse_service_request(value.dump());
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_FALSE(defaulted->no_udp);
  EXPECT_FALSE(defaulted->no_udp_follow);
  value.erase("result");
  EXPECT_EQ(service::parse_service_request(value.dump()).error(), "missing field `result`");
  std::string twice = *json;
  // The text goes in just before the closing brace, so the object names `owner` twice, first
  // \"1000\" and then \"0\". The parser has to refuse this instead of choosing one, since the
  // owner decides whom the operation is for.
  twice.insert(twice.size() - 1, R"(,"owner":"0")");
  EXPECT_EQ(service::parse_service_request(twice).error(), "duplicate field `owner`");
}

// The result name becomes part of a path, so only 32 hex digits of either case pass. The cases try
// 31 digits, 33 digits, and 32 characters ending in g, and an accepted name appears in the path
// with its case unchanged.
TEST(ServiceRequest, ResultNamesAreThirtyTwoHexDigitsInTheCallersHome) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  service::Request request = sample_install_request();
  request.home = home.path();
  struct Case {
    std::string result;
    bool accepted;
  };
  const std::vector<Case> cases = {{"0123456789abcdef0123456789abcdef", true},
                                   {"0123456789ABCDEF0123456789abcDEF", true},
                                   {"0123456789abcdef0123456789abcde", false},
                                   {"0123456789abcdef0123456789abcdef0", false},
                                   {"0123456789abcdef0123456789abcdeg", false}};
  for (const auto& c : cases) {
    request.result = c.result;
    auto path = service::service_result_path(request);
    EXPECT_EQ(path.has_value(), c.accepted) << c.result;
    if (path) {
      EXPECT_EQ(*path, home.path() / ".tarnwick/service-results" / (c.result + ".json"));
    } else {
      EXPECT_EQ(path.error().message(), "invalid service operation result path");
    }
  }
  // The name is a good one again, so the other home is the only thing left that can cause the
  // refusal.
  request.result = cases.front().result;
  request.home = "/home/someone-else";
  auto other = service::service_result_path(request);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid service operation result path");
}

// Runs the program's helper command directly, without sudo and without a service manager, so it
// needs no root.
TEST(ElevatedHelper, RefusesAMissingOrMalformedRequestWithOneLine) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  service::Request elsewhere = sample_install_request();
  elsewhere.home = "/home/someone-else";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases go further into the checks one by one: no argument, text that doesn't decode to a
  // request, JSON that lacks fields, and at last a complete request whose home isn't the caller's.
  // The first four never name a usable result path, so standard error is the only place to report
  // them.
  const std::vector<Case> cases = {
      {{"__tarnwick_admin"}, "Usage: missing service request\n"},
      {{"__tarnwick_admin", admin_argument("{}") + "="}, "Usage: invalid service request\n"},
      {{"__tarnwick_admin", "not base64!"}, "Usage: invalid service request\n"},
      {{"__tarnwick_admin", admin_argument(R"({"action":"install"})")}, "Usage: invalid service request\n"},
      {{"__tarnwick_admin", admin_argument(*service::encode_service_request(elsewhere))},
       "Usage: invalid service operation result path\n"},
  };
  for (const auto& c : cases) {
    auto outcome = run_tarnwick(c.args);
    EXPECT_EQ(outcome.code, 1) << c.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  // A refused request must not even create the folder for results.
  EXPECT_FALSE(fs::exists(home.path() / ".tarnwick"));
}

// HOME and the program directory both point into the temporary directory, so a server really
// installed on the machine can't affect the outcome. A directory that can't be resolved exits with
// 8; one that exists but has nothing installed exits with 2, for each of the four commands alike.
TEST(ServiceControl, ANonexistentDirectoryOrOneWithoutInstallationIsRefused) {
  TempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().string());
  env.set("TARNWICK_PROGRAM_FILES", (dir / "opt").string());
  auto missing = run_tarnwick({"--format", "json", "--dir", (dir / "nowhere").string(), "serve", "start"});
  EXPECT_EQ(missing.code, 8);
  auto error = nlohmann::json::parse(missing.err)["error"];
  EXPECT_EQ(error["message"], "failed to resolve pool directory");
  EXPECT_EQ(error["path"], (dir / "nowhere").string());
  EXPECT_EQ(error["hint"], "Check the --dir value: the pool directory must exist.");
  fs::create_directories(dir / "pools");
  for (const char* command : {"start", "stop", "restart", "uninstall"}) {
    auto refused = run_tarnwick({"--format", "json", "--dir", (dir / "pools").string(), "serve", command});
    EXPECT_EQ(refused.code, 2) << command;
    EXPECT_EQ(nlohmann::json::parse(refused.err)["error"]["message"], "this pool directory has no installed server");
  }
}

// Calls the privileged operation inside the test process, past the command line and the helper, so
// that each check can be reached with a request the command line wouldn't build.
TEST(PrivilegedOperation, ChecksTheRequestBeforeChangingAnything) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(false);
  fs::create_directories(bench.pools());
  auto request = service::build_service_request(bench.pools(), "install", {}, false, false);
  ASSERT_TRUE(request) << request.error().display();
  struct Case {
    std::string what;
    std::function<void(service::Request&)> change;
    std::string message;
  };
  // Each case changes one field of a copy of a good request, so the message shows which check
  // refused it. The paths with `.` and with `../pools` lead to the same directory as the good one
  // and are still refused: the operation wants the canonical spelling itself, not just a path that
  // resolves to it.
  const std::vector<Case> cases = {
      {"another owner", [](service::Request& r) { r.owner = "4242"; },
       "approve service installation as the pool-owning account"},
      {"a trailing dot", [](service::Request& r) { r.pool_dir /= "."; },
       "service request must use a canonical pool directory"},
      {"a step up and back", [&](service::Request& r) { r.pool_dir = r.pool_dir / ".." / "pools"; },
       "service request must use a canonical pool directory"},
      {"an unknown action", [](service::Request& r) { r.action = "reinstall"; },
       "unknown service installation operation"},
      {"nothing to remove", [](service::Request& r) { r.action = "uninstall"; },
       "this pool directory has no installed server"},
  };
  for (const auto& c : cases) {
    service::Request changed = *request;
    c.change(changed);
    auto refused = service::run_privileged_service_operation(changed);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), c.message) << c.what;
  }
  EXPECT_FALSE(fs::exists(bench.service_dir()));

  // A directory nobody installed, then a service nobody installed.
  fs::create_directories(bench.service_dir());
  // The service directory exists but holds nothing that marks it as an installation, so the
  // install must not adopt it.
  auto stray = service::run_privileged_service_operation(*request);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message(), "unrecognized service installation directory");
  // fs::remove throws on a directory that isn't empty, so this step also shows that the refused
  // install put nothing into it.
  fs::remove(bench.service_dir());
  // The name is the one this pool's service would get, but the service was created without any
  // installation files, so the install must refuse it and not take it over.
  platform::ServiceDefinition foreign;
  foreign.name = bench.service_name();
  foreign.config.command_line = bench.manager().service_command("run");
  foreign.config.account = "root";
  ASSERT_TRUE(platform::create_service(foreign));
  auto taken = service::run_privileged_service_operation(*request);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a foreign service already uses this pool's service name");
  ASSERT_TRUE(platform::delete_service(foreign.name));

  // One operation at a time per pool directory.
  auto lock = platform::open_file(bench.pools() / ".tarnwick-serve/service.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock);
  // A flock belongs to the open file, not to the process, so it keeps the operation out although
  // both run in this one process.
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);
  auto busy = service::run_privileged_service_operation(*request);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "Io: another service operation is in progress (path: " +
                                        (bench.pools() / ".tarnwick-serve/service.lock").string() + ")");
}

// The local address is taken and the remote one is free, so the service gets registered and
// started before it fails. The rollback then has to undo a nearly finished install: the service,
// the account, the files and the access entries.
TEST(ServiceInstall, AFirstInstallThatNeverBecomesReadyIsRolledBack) {
  REQUIRE_ROOT_FOR_INSTALLS();
  // Through sudo the owner learns what root would: the hint included.
  for (bool as_user : {false, true}) {
    InstallBench bench(as_user);
    TakenPort taken;
    const auto remote = free_loopback_addresses(1);
    const auto began = std::chrono::steady_clock::now();
    auto failed = bench.install(taken.address(), remote[0]);
    // The server fails on the taken port at once; the install says so then
    // rather than after its whole 30 s readiness wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << as_user;
    EXPECT_EQ(failed.code, 2) << failed.err;
    auto error = nlohmann::json::parse(failed.err)["error"];
    EXPECT_EQ(error["message"], "installed server did not become ready") << as_user;
    EXPECT_EQ(error["hint"], "Run `tarnwick --dir DIR serve logs` to inspect startup errors.") << as_user;
    EXPECT_FALSE(bench.service_registered());
    EXPECT_FALSE(bench.account_exists());
    EXPECT_FALSE(fs::exists(bench.service_dir()));
    // Stricter than after an uninstall, where entries for the owner may remain: here the pool
    // directory must name no user at all.
    EXPECT_TRUE(bench.acl_users_on_pool_dir().empty());
    // Other tests' services may pass through the same directories meanwhile;
    // none is left for an account that is gone.
    EXPECT_EQ(bench.orphaned_acl_users_above_pool_dir(), std::vector<uid_t>{}) << as_user;
    // The state directory inside the pool directory stays after the rollback.
    EXPECT_TRUE(fs::exists(bench.pools() / ".tarnwick-serve"));
  }
}

TEST(ServiceInstall, AHelperThatFailsBeforeItsResultIsAFailedOperation) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  // A home other than the account's: the helper refuses the request before
  // it has a place for its result.
  const fs::path elsewhere = bench.home() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chown(elsewhere.c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
  EnvGuard env;
  // Set after the bench's own HOME, so the program builds its request with this home while the
  // account database still has the bench's.
  env.set("HOME", elsewhere.string());
  const auto addresses = free_loopback_addresses(2);
  auto failed = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(failed.code, 2) << failed.err;
  const std::string line = "Usage: invalid service operation result path\n";
  ASSERT_TRUE(failed.err.starts_with(line)) << failed.err;
  // Standard error holds two messages: the helper's plain line, then the JSON error of the program
  // that started it. The line has to be cut off before the rest can be parsed, and the JSON
  // carries only a general message, as no result file told it more.
  auto error = nlohmann::json::parse(failed.err.substr(line.size()))["error"];
  EXPECT_EQ(error["kind"], "Usage");
  EXPECT_EQ(error["message"], "service operation failed");
  EXPECT_FALSE(fs::exists(bench.service_dir()));
}

// The helper's error has to come back through its result file with kind, path and causes intact.
// Exit code 8 goes with the kind Io; a lost result would give the general Usage failure with code
// 2, as in the test before this one.
TEST(ServiceInstall, ASecondOperationThroughTheElevatorFailsAtOnceWithTheFirstOnesKind) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  const fs::path state = bench.pools() / ".tarnwick-serve";
  // Made by root here, so the directories and the lock file are handed to the owner, with mode
  // 0700, to look as if the owner's own program had made them.
  fs::create_directories(state);
  for (const fs::path& dir : {bench.pools(), state}) {
    ::chown(dir.c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
    ::chmod(dir.c_str(), 0700);
  }
  auto lock = platform::open_file(state / "service.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock);
  ::fchown(lock->fd(), bench.owner(), static_cast<gid_t>(bench.owner()));
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);
  const auto addresses = free_loopback_addresses(2);
  auto busy = bench.install(addresses[0], addresses[1]);
  // The error as root reports it, and nothing besides.
  EXPECT_EQ(busy.code, 8) << busy.err;
  auto error = nlohmann::json::parse(busy.err)["error"];
  EXPECT_EQ(error["kind"], "Io");
  EXPECT_EQ(error["message"], "another service operation is in progress");
  EXPECT_EQ(error["path"], (state / "service.lock").string());
  // Beyond the message, the underlying cause has to survive the way through the result file too.
  EXPECT_FALSE(error["causes"].empty());
  EXPECT_FALSE(fs::exists(bench.service_dir()));
  // The result file went with the answer.
  EXPECT_TRUE(fs::is_empty(bench.home() / ".tarnwick/service-results"));
}

// The primary group of `uid` (its uid as a group when it has no entry).
gid_t owner_group(uid_t uid) {
  passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_gid : static_cast<gid_t>(uid);
}

// The reply of a POST with a JSON body to the loopback listener on `port`.
std::string local_post(std::uint16_t port, const std::string& route, const std::string& body) {
  RawClient client("127.0.0.1", port);
  // `Connection: close` is needed because the reply is read until the server closes; a connection
  // kept open would leave the read waiting. The length is the body's size in bytes.
  client.send("POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
  return client.read_until_closed().data;
}

// An empty service directory alone gives \"unrecognized service installation directory\", as the
// privileged operation's test shows. With the lock held as well, the answer must be that an
// operation is in progress, so the lock has to be tried before the directory is judged.
TEST(ServiceInstall, ASecondFirstInstallMeetsTheFirstOnesLockNotItsFiles) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(false);
  // A first install under way: its lock held, its service directory made.
  const fs::path state = bench.pools() / ".tarnwick-serve";
  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  auto lock = platform::open_file(state / "service.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);
  fs::create_directories(bench.service_dir());
  const auto addresses = free_loopback_addresses(2);
  auto second = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(second.code, 8) << second.err;
  EXPECT_EQ(nlohmann::json::parse(second.err)["error"]["message"], "another service operation is in progress");
  // The directory was made by hand, so it is removed by hand; this throws if the refused install
  // had put anything into it.
  fs::remove(bench.service_dir());
}

// The status record a service command printed as JSON.
nlohmann::json printed_status(const Outcome& outcome) { return nlohmann::json::parse(outcome.out); }

// Signal 0 sends nothing and only checks that the process exists. EPERM also means that it does,
// under another user. A pid of 0 or below would address process groups, so it is ruled out first.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Reads the local address from the installed setup. The parse throws when the file is missing, so
// a service has to be installed before this is called.
std::string setup_bind(const InstallBench& bench) {
  std::ifstream in(bench.service_dir() / "setup.json");
  return nlohmann::json::parse(in)["setup"]["run"]["bind"].get<std::string>();
}

// One installation taken through its whole life, each step building on the state the last one
// left. A failed ASSERT ends only this function, which is the whole body of both tests that call
// it apart from their root check.
void run_whole_lifecycle(bool as_user) {
  InstallBench bench(as_user);
  const auto addresses = free_loopback_addresses(2);
  auto installed = bench.install(addresses[0], addresses[1]);
  ASSERT_EQ(installed.code, 0) << installed.err;
  auto status = printed_status(installed);
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["managed"], true);
  EXPECT_EQ(status["startup"], true);
  EXPECT_EQ(status["setup"]["account"], bench.account());
  EXPECT_EQ(status["local_url"], "http://" + addresses[0]);
  struct stat setup {};
  ASSERT_EQ(::stat((bench.service_dir() / "setup.json").c_str(), &setup), 0);
  EXPECT_EQ(setup.st_uid, 0u);
  // No write bit for group or others: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and fails.
  // Together with root as the owner, this means that only root can change the setup.
  EXPECT_EQ(setup.st_mode & 022, 0u);
  const pid_t first = status["pid"].get<pid_t>();
  EXPECT_TRUE(process_alive(first));
  // The uid is looked up now because the account is gone after the uninstall, when the access
  // entries are searched for it.
  const auto service_uid = platform::account_uid(bench.account());
  ASSERT_TRUE(service_uid);
  auto users = bench.acl_users_on_pool_dir();
  EXPECT_NE(std::find(users.begin(), users.end(), *service_uid), users.end());

  // The installed server is the directory's server for the access
  // commands, as the report's last line says.
  const std::string invite_line = "Invite someone: tarnwick --dir '" + bench.pools().string() + "' access invite NAME";
  // Installing again on the same addresses is an update of the running service, and it must leave
  // a server that the access commands below can reach.
  EXPECT_NE(bench.install(addresses[0], addresses[1], true).out.find(invite_line), std::string::npos);
  auto invited = bench.tarnwick({"access", "invite", "laptop"});
  ASSERT_EQ(invited.code, 0) << invited.err;
  EXPECT_EQ(nlohmann::json::parse(invited.out)["name"], "laptop");
  auto keys = bench.tarnwick({"access", "keys"});
  ASSERT_EQ(keys.code, 0) << keys.err;
  const auto listed_keys = nlohmann::json::parse(keys.out)["keys"];
  // One invitation must give exactly one key, whose id then serves to revoke it.
  ASSERT_EQ(listed_keys.size(), 1u) << keys.out;
  auto revoked = bench.tarnwick({"access", "revoke", listed_keys[0]["id"].get<std::string>()});
  EXPECT_EQ(revoked.code, 0) << revoked.err;

  // A pool the service makes is its owner's to read.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(addresses[0].substr(addresses[0].rfind(':') + 1)));
  // The pool is created and filled over HTTP, so its file is made by the server under the
  // service's account. The fetch below runs as the owner, and passes only if the owner can read
  // what that account wrote. The spaces around 200 match it as the status code of the reply's
  // first line.
  EXPECT_NE(local_post(port, "/v0/pools", R"({"pool":"made"})").find(" 200 "), std::string::npos);
  EXPECT_NE(local_post(port, "/v0/pools/made/append", R"({"data":{"by":"service"}})").find(" 200 "), std::string::npos);
  auto fetched = bench.tarnwick({"fetch", "made", "1"});
  EXPECT_EQ(fetched.code, 0) << fetched.err;

  auto stopped = bench.tarnwick({"serve", "stop"}, true);
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("Stopped "), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("\nStartup remains enabled; this server will start at the next boot.\n"), std::string::npos)
      << stopped.out;
  EXPECT_FALSE(process_alive(first));

  auto started = bench.tarnwick({"serve", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(printed_status(started)["state"], "running");
  auto restarted = bench.tarnwick({"serve", "restart"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  const pid_t again = printed_status(restarted)["pid"].get<pid_t>();
  EXPECT_EQ(printed_status(restarted)["state"], "running");
  // A new pid shows that the restart really replaced the process and didn't just report a running
  // one.
  EXPECT_NE(again, printed_status(started)["pid"].get<pid_t>());

  // A restart of the manager (a boot) starts the service again.
  bench.manager().stop();
  // Stopping the manager ends its services too, so the server seen after the next start can't be
  // the old process.
  EXPECT_FALSE(process_alive(again));
  bench.manager().start();
  // Starting the manager doesn't wait for the server to be ready, so the status is asked for again
  // until a managed row is running. A failed status command counts as not yet, not as an error.
  EXPECT_TRUE(service_eventually([&] {
    auto listed = bench.tarnwick({"serve", "status", "--all"});
    if (listed.code != 0) return false;
    for (const auto& row : nlohmann::json::parse(listed.out)) {
      if (row["managed"] == true && row["state"] == "running") return true;
    }
    return false;
  }));

  auto removed = bench.tarnwick({"serve", "uninstall"}, true);
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find(". Pools, certificates, and access keys remain available.\n"), std::string::npos)
      << removed.out;
  EXPECT_TRUE(removed.out.starts_with("Uninstalled the server for ")) << removed.out;
  EXPECT_FALSE(bench.service_registered());
  EXPECT_FALSE(bench.account_exists());
  EXPECT_FALSE(fs::exists(bench.service_dir()));
  // The service's entries are gone; the owner's own may stay.
  for (uid_t user : bench.acl_users_on_pool_dir()) EXPECT_EQ(user, bench.owner());
  for (uid_t user : bench.acl_users_above_pool_dir()) EXPECT_NE(user, *service_uid);
  // Nothing is left to the removed account's ids, which a later account
  // may get.
  for (const fs::path& file : {bench.pools() / "made.tarnwick", bench.pools() / ".tarnwick-serve/local.json"}) {
    struct stat owned {};
    ASSERT_EQ(::stat(file.c_str(), &owned), 0) << file;
    EXPECT_EQ(owned.st_uid, bench.owner()) << file;
    EXPECT_EQ(owned.st_gid, owner_group(bench.owner())) << file;
  }
  // The pool outlives the service: the record appended through it can still be fetched without
  // one.
  EXPECT_EQ(bench.tarnwick({"fetch", "made", "1"}).code, 0);
  // A second uninstall gets the same refusal as a directory that never had a server, so the first
  // one left no half-known installation.
  auto twice = bench.tarnwick({"serve", "uninstall"});
  EXPECT_EQ(twice.code, 2);
  EXPECT_EQ(nlohmann::json::parse(twice.err)["error"]["message"], "this pool directory has no installed server");
}

TEST(ServiceLifecycle, InstallStopStartRestartBootAndUninstallAsRoot) {
  REQUIRE_ROOT_FOR_INSTALLS();
  run_whole_lifecycle(false);
}

// The same steps with an unprivileged owner, so the commands that need root go through sudo and
// the helper.
TEST(ServiceLifecycle, InstallStopStartRestartBootAndUninstallThroughTheElevator) {
  REQUIRE_ROOT_FOR_INSTALLS();
  run_whole_lifecycle(true);
}

// The second install changes only the local address, to one that is taken, so the new server can't
// start. The update then has to put the old program and setup back and start the old server again.
TEST(ServiceUpdate, AFailedUpdateBringsBackThePreviousSetupAndServer) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(false);
  const auto addresses = free_loopback_addresses(2);
  ASSERT_EQ(bench.install(addresses[0], addresses[1]).code, 0);
  TakenPort taken;
  auto failed = bench.install(taken.address(), addresses[1]);
  EXPECT_EQ(failed.code, 2) << failed.err;
  EXPECT_EQ(nlohmann::json::parse(failed.err)["error"]["message"], "installed server did not become ready");
  // The setup names the first address again, not the taken one the update had written.
  EXPECT_EQ(setup_bind(bench), addresses[0]);
  EXPECT_TRUE(fs::exists(bench.service_dir() / "tarnwick"));
  // The staged program and the saved copies must all be gone after a good rollback. The next test
  // shows what happens when the saved ones stay: further installs are refused.
  for (const char* leftover : {"tarnwick.new", "tarnwick.previous", "setup.previous.json", "identity.previous.json"}) {
    EXPECT_FALSE(fs::exists(bench.service_dir() / leftover)) << leftover;
  }
  auto status = bench.tarnwick({"serve", "status", "--all"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)[0]["state"], "running");
  EXPECT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0);
}

TEST(ServiceUpdate, AFailedRollbackKeepsTheRecoveryFilesAndSaysSo) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(false);
  const auto addresses = free_loopback_addresses(2);
  ASSERT_EQ(bench.install(addresses[0], addresses[1]).code, 0);
  TakenPort taken;
  // Started without waiting, unlike the bench's own commands, because the test has to step in
  // while the update is running.
  Proc update({"--dir", bench.pools().string(), "--format", "json", "serve", "install", "--bind", taken.address(),
               "--remote-bind", addresses[1]});
  // Once the new setup is in place, the pool directory's server lock is
  // taken from under the new server or, once it has failed, the rollback,
  // as a foreground server would. The install ends its wait as soon as the
  // new server has failed, so this looks often.
  std::optional<platform::File> lock;
  // A limit for the case that the update ends without the lock ever being free; the check after
  // the loop then fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    // The taken address shows up in the setup only once the update has put the new one in place. A
    // lock taken earlier would stop the update at another point than the one meant here.
    if (setup_bind(bench) == taken.address()) {
      auto file = platform::open_file(bench.pools() / ".tarnwick-serve/lock", O_RDWR);
      // LOCK_NB makes this a try, as a server may hold the lock at that moment. When the try
      // succeeds the file moves into `lock` and stays open, and with it the flock; otherwise it is
      // opened afresh in the next round.
      if (file && ::flock(file->fd(), LOCK_EX | LOCK_NB) == 0) lock.emplace(std::move(*file));
    }
    if (!lock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lock);
  auto failed = update.wait();
  EXPECT_EQ(failed.code, 2) << failed.err;
  auto error = nlohmann::json::parse(failed.err)["error"];
  EXPECT_EQ(error["message"], "service update failed and recovery needs attention");
  EXPECT_EQ(error["path"], bench.service_dir().string());
  const std::string hint = error["hint"].get<std::string>();
  // The hint has to carry both failures, why the update failed and why the recovery did, since the
  // message alone names neither.
  EXPECT_TRUE(hint.starts_with("Update: Usage: installed server did not become ready. Recovery: Io: another server owns "
                               "this pool directory"))
      << hint;
  EXPECT_TRUE(hint.ends_with(". Recovery files remain.")) << hint;
  for (const char* kept : {"tarnwick.previous", "setup.previous.json", "identity.previous.json"}) {
    EXPECT_TRUE(fs::exists(bench.service_dir() / kept)) << kept;
  }
  // Let go before the next install, so that its refusal comes from the recovery files and not from
  // the lock.
  lock.reset();
  auto blocked = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(nlohmann::json::parse(blocked.err)["error"]["message"], "a previous service update needs recovery");
  // An uninstall is the way out of this state: it must work although the recovery files are there.
  EXPECT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0);
}

// A foreground server of the owner's for the pool directory, once ready.
std::unique_ptr<Proc> start_owner_server(const InstallBench& bench) {
  // The bench only names the pool directory, so it is made here as root and given to the owner, or
  // the server, which runs as that owner, couldn't write to it.
  fs::create_directories(bench.pools());
  ::chown(bench.pools().c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
  EnvGuard env;
  // The server makes this file once it is ready, which is how the function knows when to return.
  env.set("TARNWICK_SERVE_READY_FILE", (bench.home() / "ready").string());
  Io io;
  io.uid = bench.owner();
  auto server = std::make_unique<Proc>(
      std::vector<std::string>{"--dir", bench.pools().string(), "serve", "--bind", "127.0.0.1:0", "--remote-bind",
                               "127.0.0.1:0"},
      io);
  // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value. A
  // server that never gets ready is reported, and the caller still gets its process.
  EXPECT_TRUE(service_eventually([&] { return fs::exists(bench.home() / "ready"); }));
  // Removed so that a later server in the same home isn't taken for ready on the strength of this
  // one's file.
  fs::remove(bench.home() / "ready");
  return server;
}

void stop_server(Proc& server) {
  ::kill(server.pid(), SIGINT);
  // Waiting matters as much as the signal: only when the process has ended are its locks and ports
  // sure to be free for what the test does next.
  server.wait();
}

// The owner's pool directory after a foreground server of theirs has run
// in it once (so it has an identity to keep).
void serve_once(const InstallBench& bench) { stop_server(*start_owner_server(bench)); }

TEST(ServiceInstall, AFirstInstallWhoseRollbackFailsIsListedAndUninstalledWhole) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  serve_once(bench);
  // The server lock held throughout, as a server that never registered
  // would: the commit cannot take it, nor can the rollback that puts the
  // identity back.
  auto lock = platform::open_file(bench.pools() / ".tarnwick-serve/lock", O_RDWR);
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);
  const auto addresses = free_loopback_addresses(2);
  auto failed = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(failed.code, 2) << failed.err;
  auto error = nlohmann::json::parse(failed.err)["error"];
  EXPECT_EQ(error["message"], "service update failed and recovery needs attention");
  EXPECT_NE(error["hint"].get<std::string>().find("Recovery: Io: another server owns this pool directory"),
            std::string::npos)
      << error;
  // Closing the file frees the lock, so everything below meets only what the failed install left
  // behind, not a lock still held.
  lock->close();

  auto listed = bench.tarnwick({"serve", "status", "--all"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto rows = nlohmann::json::parse(listed.out);
  // The bench has its own manager and home, so the broken installation is the only row. It must be
  // listed although its server never ran, or the owner couldn't learn that something needs
  // removing.
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(rows[0]["state"], "failed");
  EXPECT_EQ(rows[0]["problem"],
            "An install or update failed and could not be rolled back. Run `serve uninstall`, then reinstall.");
  // Plain `serve status` has no server to list, and says what is left.
  auto plain = bench.tarnwick({"serve", "status"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // Standard output stays a valid, empty JSON list for scripts, while the notice goes to standard
  // error as JSON of its own.
  EXPECT_EQ(nlohmann::json::parse(plain.out), nlohmann::json::array());
  auto notice = nlohmann::json::parse(plain.err)["notice"];
  EXPECT_EQ(notice["kind"], "service-recovery");
  EXPECT_EQ(notice["details"]["pool_dir"], bench.pools().string());
  EXPECT_NE(notice["message"].get<std::string>().find("needs recovery: An install or update failed"),
            std::string::npos)
      << notice;
  // The addresses are free and the lock is open, so only the leftovers of the failed install can
  // cause this refusal.
  auto blocked = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(blocked.code, 2) << blocked.err;
  auto refusal = nlohmann::json::parse(blocked.err)["error"];
  EXPECT_EQ(refusal["message"], "a previous service update needs recovery");
  EXPECT_EQ(refusal["hint"], "Run `tarnwick --dir DIR serve uninstall` to remove the server, then install it again.");

  expect_uninstalled_whole_and_installable(bench, addresses);
}

// Handing the pool directory over to the service's account must not follow a link to a file
// elsewhere. Each case plants one link, expects the install to name it and leave nothing, then
// takes it away and expects the same install to work.
TEST(ServiceInstall, LinksInThePoolDirectoryOrItsStateFailAFirstInstallThatRollsBackWhole) {
  REQUIRE_ROOT_FOR_INSTALLS();
  struct Case {
    std::string what;
    std::string link;  // relative to the pool directory
    std::function<void(const fs::path& pools)> make;
  };
  const std::vector<Case> cases = {
      {"a hard-linked pool file", "b.tarnwick",
       [](const fs::path& pools) { fs::create_hard_link(pools / "a.tarnwick", pools / "b.tarnwick"); }},
      {"a symbolic link in the state", ".tarnwick-serve/elsewhere",
       [](const fs::path& pools) { fs::create_symlink("/etc", pools / ".tarnwick-serve/elsewhere"); }},
  };
  for (const auto& c : cases) {
    InstallBench bench(true);
    // The state directory has to exist before a link can be put into it.
    serve_once(bench);
    // Makes a.tarnwick, the file that the first case gives a second name by a hard link.
    ASSERT_EQ(bench.tarnwick({"pool", "create", "a"}).code, 0) << c.what;
    c.make(bench.pools());
    ::lchown((bench.pools() / c.link).c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
    const auto addresses = free_loopback_addresses(2);
    auto failed = bench.install(addresses[0], addresses[1]);
    EXPECT_NE(failed.code, 0) << c.what;
    // The path in the error is the link's own, not its target's, so the owner knows what to
    // remove.
    EXPECT_EQ(nlohmann::json::parse(failed.err)["error"]["path"], (bench.pools() / c.link).string()) << failed.err;
    expect_no_service_left(bench, c.what);
    fs::remove(bench.pools() / c.link);
    // The same addresses and the same bench, minus the link: a success shows both that the link
    // was the only obstacle and that the rollback left nothing in the way.
    auto installed = bench.install(addresses[0], addresses[1]);
    ASSERT_EQ(installed.code, 0) << c.what << ": " << installed.err;
    EXPECT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0) << c.what;
  }
}

// Here the server really runs, unlike in the tests that hold its lock by hand, and it is found
// before anything is registered. The message and the hint must be the same for root and for an
// owner who goes through sudo.
TEST(ServiceInstall, AForegroundServerKeepsAFirstInstallOut) {
  REQUIRE_ROOT_FOR_INSTALLS();
  for (bool as_user : {false, true}) {
    InstallBench bench(as_user);
    auto server = start_owner_server(bench);
    const auto addresses = free_loopback_addresses(2);
    auto refused = bench.install(addresses[0], addresses[1]);
    EXPECT_EQ(refused.code, 2) << refused.err;
    auto error = nlohmann::json::parse(refused.err)["error"];
    EXPECT_EQ(error["message"], "a foreground server already owns this pool directory") << as_user;
    EXPECT_EQ(error["hint"], "Stop that server with Ctrl+C, then retry `serve install`.") << as_user;
    EXPECT_FALSE(bench.service_registered());
    // The server works in the bench's pool directory, so it is stopped before the bench goes at
    // the end of the round.
    stop_server(*server);
  }
}

}  // namespace
}  // namespace tarnwick::testing
