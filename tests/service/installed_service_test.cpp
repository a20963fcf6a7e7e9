// Installed servers as the service commands see them: names and places,
// the records, the lookup and the status, against a private manager.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "api/state_policy.hpp"
#include "platform/file.hpp"
#include "platform/posix_acl.hpp"
#include "platform/service_control.hpp"
#include "private_state/service_permissions.hpp"
#include "private_state/private_state.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_identity.hpp"
#include "service/service_operations.hpp"
#include "service_manager/command_line.hpp"
#include "support/run_program.hpp"
#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace state = platform::service_state;

// Checks how an installed server is named, recorded, found and reported, partly by calling the
// service functions and partly by running the program and reading its output. Cases that touch
// root-owned state skip themselves for other users; GTEST_SKIP returns from the function it stands
// in, so the check has to be in the test body itself. Those that need an installation start a
// private manager, build a scratch installation on it, and then add its record and its service as
// separate steps, which lets a case look at the stages in between.
#define REQUIRE_ROOT_FOR_SERVICES() \
  if (::geteuid() != 0) GTEST_SKIP() << "installed servers belong to root"

// The service name is a prefix of 18 characters followed by 64 that depend on the directory. The
// account name reuses the first 20 of those: 9 characters for `tarnwick-` plus 20 make 29, within
// the limit of 32 checked here. Both start from the canonical path, so two spellings of one
// directory must lead to one service.
TEST(ServiceIdentity, NamesFollowTheCanonicalDirectory) {
  TempDir dir;
  fs::create_directories(dir / "pools");
  auto absolute = api::canonical_pool_dir(dir / "pools");
  auto dotted = api::canonical_pool_dir(dir / "pools/../pools/.");
  ASSERT_TRUE(absolute && dotted);
  EXPECT_EQ(*absolute, *dotted);
  const std::string name = service::service_name(*absolute);
  EXPECT_EQ(name.size(), std::string("io.tarnwick.serve.").size() + 64);
  EXPECT_TRUE(name.starts_with("io.tarnwick.serve."));
  EXPECT_EQ(service::service_name(*dotted), name);
  const std::string account = service::service_account_name(*absolute);
  EXPECT_LE(account.size(), 32u);
  EXPECT_EQ(account, "tarnwick-" + name.substr(18, 20));

  EnvGuard env;
  // The override is taken as the base and the record sits below it under `services` and the
  // service name, so the canonical directory is enough to find its setup again.
  env.set("TARNWICK_PROGRAM_FILES", "/opt/tw");
  EXPECT_EQ(*service::installed_setup_path(*absolute), fs::path("/opt/tw/services") / name / "setup.json");
  // A relative base would point somewhere else for each working directory, so it is an error and
  // is not resolved against the current one. The home directory below is held to the same rule.
  env.set("TARNWICK_PROGRAM_FILES", "relative/tw");
  auto refused = service::service_root_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the program directory for installed servers is unavailable");
  env.set("HOME", "relative/home");
  auto home = service::user_profile_dir();
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().message(), "service installation needs an absolute home directory");
}

// Checks the quoting twice: against the expected text, and by splitting the result again, which
// has to give back the original argument.
TEST(ServiceIdentity, QuotedArgumentsSplitBackUnchanged) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Backslashes are doubled only where a quote follows them. In `a\\"b` the two before the inner
  // quote become four and the quote gains one of its own, five in all; a backslash at the end is
  // doubled because the closing quote comes next; the one in `blank\x` stays single. An empty
  // argument becomes a bare pair of quotes, without which it would vanish from the command line.
  const std::vector<Case> cases = {
      {"/opt/tarnwick/tarnwick", "\"/opt/tarnwick/tarnwick\""},
      {"dir\\", "\"dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"", "\"\""},
      {"with blank\\x", "\"with blank\\x\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = service::quote_windows_argument(c.text);
    EXPECT_EQ(quoted, c.quoted) << c.text;
    // The second argument shows where the first one ends. Were the last backslash of `dir\` not
    // doubled, it would escape the closing quote and `next` would be drawn into the first
    // argument.
    EXPECT_EQ(service_manager::split_command_line(quoted + " next"), (std::vector<std::string>{c.text, "next"}))
        << quoted;
  }
}

TEST(ServiceRecords, ReadsWhatItWritesAndRefusesWhatIsIncomplete) {
  service::Installed installed;
  installed.setup.pool_dir = "/srv/pools";
  installed.setup.program = "/opt/tarnwick/services/x/tarnwick";
  installed.setup.account = "tarnwick-0123";
  installed.setup.home = "/home/ana";
  installed.setup.run.bind = "127.0.0.1:9700";
  installed.owner = "1000";
  installed.service_sid = "998";
  // The fields come out in a fixed order with `setup` first. A plain nlohmann::json object sorts
  // its keys and would put `owner` ahead of it, so the two text checks below also pin the order.
  const std::string text = service::installed_json(installed).dump();
  EXPECT_TRUE(text.starts_with(R"({"setup":{"pool_dir":"/srv/pools","program":)")) << text;
  EXPECT_NE(text.find(R"("owner":"1000","service_sid":"998"})"), std::string::npos) << text;
  auto back = service::parse_installed(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->setup.pool_dir, installed.setup.pool_dir);
  EXPECT_EQ(back->setup.run.bind, installed.setup.run.bind);
  EXPECT_EQ(back->service_sid, "998");

  // An unknown field is ignored. This object also dumps its keys in sorted order, so the reader is
  // shown to accept the fields in another order than the writer's.
  nlohmann::json extra = nlohmann::json::parse(text);
  extra["later"] = 1;
  EXPECT_TRUE(service::parse_installed(extra.dump()));
  nlohmann::json missing = nlohmann::json::parse(text);
  missing.erase("service_sid");
  auto refused = service::parse_installed(missing.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing field `service_sid`");
  // The second `owner` is spliced into the text just before the closing brace, since a json object
  // cannot hold one key twice. Ordinary parsing would quietly keep one of the two values; the
  // record reader has to refuse instead, as it could not tell which owner is meant.
  std::string twice = text;
  twice.insert(twice.size() - 1, R"(,"owner":"0")");
  auto repeated = service::parse_installed(twice);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `owner`");
}

// With no accounts named, a directory is open to everyone for reading. With an owner and a service
// account named, others lose their access and the two get entries in the access list instead.
TEST(ServiceRecords, InstalledObjectsAreRootsAndReadableByTheNamedAccounts) {
  REQUIRE_ROOT_FOR_SERVICES();
  TempDir dir;
  const fs::path product = dir / "product";
  ASSERT_TRUE(service::ensure_installation_directory(product, std::nullopt, std::nullopt));
  struct stat info {};
  ASSERT_EQ(::stat(product.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  // The mask takes in the set-id and sticky bits too, so an exact 0755 also shows that none of
  // them is set.
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // readable by everyone while nobody owns it

  const fs::path serviced = product / "svc";
  ASSERT_TRUE(service::ensure_installation_directory(serviced, std::string("1000"), std::string("998")));
  ASSERT_EQ(::stat(serviced.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u);
  auto fd = platform::open_file(serviced, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  // There is no default list, so what is later created inside does not inherit the two readers; it
  // needs permissions of its own.
  auto inherited = platform::read_posix_acl(fd->fd(), platform::AclKind::Default);
  ASSERT_TRUE(inherited);
  EXPECT_FALSE(inherited->present);
  {
    auto acl = platform::read_posix_acl(fd->fd(), platform::AclKind::Access);
    ASSERT_TRUE(acl && acl->present);
    std::vector<std::uint32_t> readers;
    for (const auto& entry : acl->entries) {
      if (entry.tag == platform::acl_tag::kUser) {
        readers.push_back(entry.id);
        // Neither account may write here, or the service could replace the program and setup it is
        // started from.
        EXPECT_EQ(entry.perm & platform::kAclWrite, 0);
      }
    }
    // The entries come back ordered by id, not in the order of the arguments, which were 1000 and
    // then 998.
    EXPECT_EQ(readers, (std::vector<std::uint32_t>{998, 1000}));
  }
  EXPECT_TRUE(private_state::verify_installed_state(serviced));

  // An existing directory others may change is not taken over; a missing
  // parent is not created.
  const fs::path open_dir = dir / "open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  auto refused = service::ensure_installation_directory(open_dir, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to access service state");
  // `none` does not exist, so creating `child` fails: one level is made at a time. The message
  // differs from the one for a directory that exists but is refused.
  auto orphan = service::ensure_installation_directory(dir / "none/child", std::nullopt, std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "failed to create installation directory");
  // Links are refused.
  fs::create_symlink(product, dir / "link");
  // The link leads to a directory that passed the checks above, so it is the link itself that is
  // turned down.
  EXPECT_FALSE(service::apply_installation_permissions(dir / "link", std::nullopt, std::nullopt));
}

// One installation of a scratch pool directory: its setup written as the
// privileged operation writes it, its service account, the program copy
// (the test service) and, with `register_service`, its service.
class ScratchInstallation {
 public:
  // Leaves the pool directory, account and program copy in place, but no record and no service
  // yet. The comma expression creates the directory before its path is made canonical, and the
  // account's name is then derived from that path.
  explicit ScratchInstallation(PrivateServiceManager& manager)
      : pools_(manager.dir() / "pools"),
        canonical_((fs::create_directories(pools_), *api::canonical_pool_dir(pools_))),
        account_(service::service_account_name(canonical_), true) {
    installed_.setup.pool_dir = canonical_;
    const fs::path dir = *service::service_dir(canonical_);
    fs::create_directories(dir);
    // The setup names the copy inside the service's own directory. The same path goes into the
    // registered command line, which is compared with the setup when the service is opened.
    installed_.setup.program = dir / "tarnwick";
    fs::copy_file(fake_service_program(), installed_.setup.program);
    installed_.setup.account = account_.name();
    installed_.setup.home = manager.dir();
    installed_.setup.run.server = "https://pools.example.com:8443";
    installed_.setup.run.bind = "127.0.0.1:9799";
    installed_.setup.run.remote_bind = "0.0.0.0:8443";
    installed_.owner = "0";
    installed_.service_sid = std::to_string(account_.uid());
  }
  // Can be called with another owner to write a record that is not the caller's. The assertion
  // leaves only this helper, so a failed write is reported but the calling test goes on.
  void write(const std::string& owner = "0") {
    installed_.owner = owner;
    auto written = service::write_installed_record(installed_);
    ASSERT_TRUE(written) << written.error().display();
  }
  // Builds the definition from the setup in memory and so does not depend on write(). Name,
  // command line and account come from the same values as the record, which is what lets
  // open_verified_service accept the service.
  void register_service() {
    platform::ServiceDefinition d;
    d.name = service::service_name(canonical_);
    d.config.command_line = *service::service_binary_path(installed_.setup);
    d.config.account = account_.name();
    auto created = platform::create_service(d);
    ASSERT_TRUE(created) << platform::service_failure_text(created.error());
  }
  const std::string& canonical() const { return canonical_; }
  const service::Installed& installed() const { return installed_; }
  const fs::path& pools() const { return pools_; }

 private:
  // The next three members are initialised in this order, each from the one before it; moving one
  // would read a member that is not yet constructed.
  fs::path pools_;
  std::string canonical_;
  TestAccount account_;
  service::Installed installed_;
};

// Takes one installation through its stages in turn: no record, a record without a service,
// stopped, running without an answer, stopped again, and set to start automatically. Each stage
// builds on the one before, so the order of the steps matters.
TEST(InstalledService, StatesFollowTheServiceAndItsRecord) {
  REQUIRE_ROOT_FOR_SERVICES();
  PrivateServiceManager manager;
  manager.start();
  ScratchInstallation install(manager);

  // Looking up a directory without a record succeeds with an empty result; load_installed_service
  // turns the same absence into an error with a hint, for callers that cannot go on without an
  // installation.
  auto none = service::find_installed_service(install.canonical());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  auto missing = service::load_installed_service(install.canonical());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this pool directory has no installed server");
  EXPECT_EQ(missing.error().hint(), "Run `tarnwick --dir DIR serve install SERVER` first.");

  install.write();
  // A record whose service has gone is still this directory's installation.
  auto found = service::load_installed_service(install.canonical());
  ASSERT_TRUE(found) << found.error().display();
  auto gone = service::installed_service_status(found->setup);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_EQ(gone->state, "failed");
  EXPECT_EQ(gone->problem, service::kMissingServiceProblem);
  EXPECT_FALSE(gone->startup);
  EXPECT_FALSE(gone->pid);
  // The address comes from the recorded bind address, so it is given even though nothing is
  // listening.
  EXPECT_EQ(gone->local_url, "http://127.0.0.1:9799");

  install.register_service();
  auto stopped = service::installed_service_status(found->setup);
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_FALSE(stopped->problem);

  auto handle = service::open_verified_service(found->setup, platform::service_right::kStart);
  ASSERT_TRUE(handle) << handle.error().display();
  ASSERT_TRUE(service::start_installed_service(*handle));
  ASSERT_TRUE(service::start_installed_service(*handle));  // already running counts as started
  // Start is not taken to mean running: the state is polled before anything relies on it, and the
  // process id below is read only after that.
  ASSERT_TRUE(service_eventually([&] { return platform::query_service(handle->name)->current_state == state::kRunning; }));
  // Running, but its server has not recorded itself.
  auto starting = service::installed_service_status(found->setup);
  ASSERT_TRUE(starting) << starting.error().display();
  // The manager reports the service as running, but that is not enough for the status, which also
  // looks for the server's own record. The test program writes none.
  EXPECT_EQ(starting->state, "starting");
  EXPECT_EQ(starting->problem, service::kNotRespondedProblem);

  const auto pid = platform::query_service(handle->name)->process_id;
  // The watch is opened while the process still runs. After the stop its id could be gone or
  // belong to another process.
  auto watch = platform::open_process_exit_watch(static_cast<pid_t>(pid));
  ASSERT_TRUE(watch);
  auto stop = service::stop_service_and_wait(*handle);
  ASSERT_TRUE(stop) << stop.error().display();
  // A timeout of zero does not wait, so the process must have ended by the time the stop returned.
  EXPECT_EQ(platform::wait_process_exit(*watch, 0), 1);  // its process has ended too
  ::close(*watch);
  EXPECT_TRUE(service::stop_service_and_wait(*handle));  // stopped already: at once
  EXPECT_EQ(service::installed_service_status(found->setup)->state, "stopped");

  ASSERT_TRUE(service::set_service_start_type(*handle, platform::service_start::kAutomatic));
  EXPECT_TRUE(service::installed_service_status(found->setup)->startup);

  // Another command line under the same name is not this installation.
  service::Setup elsewhere = found->setup;
  elsewhere.program = "/usr/local/bin/tarnwick";
  auto foreign = service::open_verified_service(elsewhere, 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "service configuration does not match this installation");
}

// A lookup of one directory reports the foreign owner as an error, while the listing leaves that
// record out and still succeeds.
TEST(InstalledService, AnotherAccountsSetupIsRefusedAndNotListed) {
  REQUIRE_ROOT_FOR_SERVICES();
  PrivateServiceManager manager;
  manager.start();
  ScratchInstallation install(manager);
  install.write("4242");
  auto refused = service::find_installed_service(install.canonical());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this service belongs to another account");
  auto listed = service::list_installed_services();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The record's content is valid and its owner is right; the write bits for group and others alone
// make it refused. It is an error and not an empty result, so a damaged installation is not
// mistaken for none.
TEST(InstalledService, ASetupOthersCouldChangeIsUnsafe) {
  REQUIRE_ROOT_FOR_SERVICES();
  PrivateServiceManager manager;
  manager.start();
  ScratchInstallation install(manager);
  install.write();
  const fs::path setup = *service::installed_setup_path(install.canonical());
  ASSERT_EQ(::chmod(setup.c_str(), 0666), 0);
  auto refused = service::find_installed_service(install.canonical());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsafe service setup");
}

// Both variables point into the empty temporary directory, so servers on the machine running the
// test cannot show up. `opt` is not created: a program directory that does not exist counts as no
// installations, not as a failure.
TEST(ServeStatus, ReportsWithoutServersOrSetups) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("TARNWICK_PROGRAM_FILES", (home / "opt").string());
  Outcome plain = run_tarnwick({"--format", "pretty", "serve", "status"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "No Tarnwick servers running.\n");
  Outcome json = run_tarnwick({"--format", "json", "serve", "status"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  Outcome all = run_tarnwick({"--format", "pretty", "serve", "status", "--all"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "No Tarnwick servers or installed setups.\n");
  // The format option is also accepted after the command.
  Outcome all_json = run_tarnwick({"serve", "status", "--all", "--format", "json"});
  EXPECT_EQ(all_json.code, 0) << all_json.err;
  EXPECT_EQ(all_json.out, "[]\n");
}

TEST(ServeStatus, StartWithoutAnInstallationIsAUsageError) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("TARNWICK_PROGRAM_FILES", (home / "opt").string());
  fs::create_directories(home / "pools");
  Outcome start = run_tarnwick({"--dir", (home / "pools").string(), "serve", "start"});
  EXPECT_EQ(start.code, 2);
  EXPECT_EQ(start.out, "");
  EXPECT_NE(start.err.find("this pool directory has no installed server"), std::string::npos) << start.err;
  EXPECT_NE(start.err.find("Run `tarnwick --dir DIR serve install SERVER` first."), std::string::npos) << start.err;
  // The options are checked before anything asks for approval.
  Outcome install = run_tarnwick({"--dir", (home / "pools").string(), "serve", "install", "--bind", "127.0.0.1:0"});
  // Port 0 asks the system for whichever port is free, so it could differ at each start. An
  // installation has to keep its addresses, and the mistake is reported with the usage code 2.
  EXPECT_EQ(install.code, 2);
  EXPECT_NE(install.err.find("installed servers require fixed listener ports"), std::string::npos) << install.err;
}

TEST(ServeStatus, TheAllTableListsAnInstalledServer) {
  REQUIRE_ROOT_FOR_SERVICES();
  PrivateServiceManager manager;
  manager.start();
  ScratchInstallation install(manager);
  install.write();
  install.register_service();
  EnvGuard env;
  // The pool directory lies below this home, which is why the table shows it as `~/pools/`.
  env.set("HOME", manager.dir().string());
  Outcome all = run_tarnwick({"--format", "pretty", "serve", "status", "--all"});
  EXPECT_EQ(all.code, 0) << all.err;
  const std::string account = service::service_account_name(install.canonical());
  EXPECT_EQ(all.out,
            // The shared table renderer pads the last column too.
            "DIRECTORY  TYPE       STATE    START AT BOOT  SHARED HTTPS                  \n"
            "~/pools/   installed  stopped  no             https://pools.example.com:8443\n"
            "  ~/pools/  Account: " + account + "  Local: http://127.0.0.1:9799  HTTPS listener: 0.0.0.0:8443\n");
  Outcome json = run_tarnwick({"--format", "json", "serve", "status", "--all"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "stopped");
  EXPECT_EQ(rows[0]["managed"], true);
  // Values that do not apply are present as null, not left out, so a row has the same nine fields
  // whatever its state. A field added to the output has to be counted below.
  EXPECT_EQ(rows[0]["pid"], nullptr);
  EXPECT_EQ(rows[0]["problem"], nullptr);
  EXPECT_EQ(rows[0]["setup"]["account"], account);
  EXPECT_EQ(rows[0].size(), 9u);

  // Without the manager the installation cannot be inspected: the problem
  // follows the (empty) table and the command fails.
  manager.stop();
  Outcome down = run_tarnwick({"--format", "pretty", "serve", "status", "--all"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out, "No Tarnwick servers or installed setups.\n");
  EXPECT_NE(down.err.find("failed to open the service manager"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace tarnwick::testing
