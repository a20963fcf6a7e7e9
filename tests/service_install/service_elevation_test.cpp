// The elevated helper as an unprivileged owner with the README's sudo rule
// would attack it: a rule that lets nothing else run as root, places named
// by variables that point into the owner's own files, a directory renamed
// while the candidate is staged, and a program of the owner's offered as
// the one to install. Nothing of the owner's may run as root.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state_policy.hpp"
#include "core/base64url.hpp"
#include "platform/service_control.hpp"
#include "service/elevated_operations.hpp"
#include "service_install/service_install_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Something of the owner's, made as the owner would have made it.
void give_to_owner(const fs::path& path, uid_t owner) {
  ::lchown(path.c_str(), owner, static_cast<gid_t>(owner));
}

// A script that notes the uid it ran as in `marker`.
void plant_program(const fs::path& path, const fs::path& marker, uid_t owner) {
  std::ofstream(path) << "#!/bin/sh\nid -u >> '" << marker.string() << "'\n";
  ::chmod(path.c_str(), 0755);
  give_to_owner(path, owner);
}

// A listening Unix socket of the owner's, to see whether anything connects.
class OwnerSocket {
 public:
  OwnerSocket(const fs::path& path, uid_t owner) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 8);
    give_to_owner(path, owner);
  }
  ~OwnerSocket() { ::close(fd_); }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

class ServiceElevation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
    bench_.emplace(true);
    fs::create_directories(bench_->pools());
    give_to_owner(bench_->pools(), bench_->owner());
    marker_ = bench_->home() / "ran-as";
    planted_ = bench_->home() / "planted";
    plant_program(planted_, marker_, bench_->owner());
    addresses_ = free_loopback_addresses(2);
  }

  // The program through sudo as the owner: the rule's command, or another.
  Outcome sudo(std::vector<std::string> args) const {
    args.insert(args.begin(), "-n");
    Io io;
    io.uid = bench_->owner();
    io.program = "/usr/bin/sudo";
    return run_tarnwick(args, io);
  }

  // An install request as the owner's own process would build it.
  service::Request request() const {
    service::Request r;
    r.action = "install";
    r.pool_dir = *api::canonical_pool_dir(bench_->pools());
    r.owner = std::to_string(bench_->owner());
    r.home = bench_->home();
    r.source = fs::canonical(program_path());
    r.options.bind = addresses_[0];
    r.options.remote_bind = addresses_[1];
    r.result = "00112233445566778899aabbccddeeff";
    return r;
  }

  // The helper run through the rule with `r`; its exit code and the failure
  // its result file holds ("" for none).
  std::pair<int, std::string> helper(const service::Request& r) const {
    const std::string json = *service::encode_service_request(r);
    const std::string encoded =
        core::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    auto ran = sudo({fs::canonical(program_path()).string(), "__tarnwick_admin", encoded});
    const fs::path result = bench_->home() / ".tarnwick/service-results" / (r.result + ".json");
    std::string message;
    if (std::ifstream in(result); in) {
      auto value = nlohmann::json::parse(in, nullptr, false);
      if (value.is_object()) message = value.value("message", "");
    }
    fs::remove(result);
    return {ran.code, message};
  }

  bool nothing_ran_as_root() const {
    std::ifstream in(marker_);
    for (std::string uid; std::getline(in, uid);) {
      if (uid == "0") return false;
    }
    return true;
  }

  std::optional<InstallBench> bench_;
  fs::path marker_;
  fs::path planted_;
  std::vector<std::string> addresses_;
};

TEST_F(ServiceElevation, TheRuleRunsNothingButTheHelper) {
  const std::string program = fs::canonical(program_path()).string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{program, "tap", "x", "--create", "--", planted_},
                                               std::vector<std::string>{program, "--version"}}) {
    auto refused = sudo(args);
    EXPECT_NE(refused.code, 0) << args[1];
  }
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(ServiceElevation, PlacesTheOwnerCouldChangeAreRefused) {
  const fs::path own = bench_->home() / "opt";
  const std::string name = bench_->service_name();
  // The owner's program folder, with a candidate already planted, and a
  // hand that swaps the service directory for one with the script each
  // time something appears in it.
  fs::create_directories(own / "services" / name);
  for (const fs::path& dir : {own, own / "services", own / "services" / name}) give_to_owner(dir, bench_->owner());
  plant_program(own / "services" / name / "tarnwick.new", marker_, bench_->owner());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path services = own / "services";
    while (!done.load()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(services / name, ec)) {
        if (entry.path().filename() == "tarnwick.new") continue;
        fs::rename(services, own / ("moved-" + std::to_string(::getpid())), ec);
        fs::create_directories(services / name, ec);
        plant_program(services / name / "tarnwick.new", marker_, bench_->owner());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The same place through a link of the owner's to the real one.
  const fs::path link = bench_->home() / "opt-link";
  fs::create_directory_symlink(*platform::program_files_dir(), link);
  give_to_owner(link, bench_->owner());

  struct Case {
    std::string what;
    const char* variable;
    fs::path value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the owner's program folder", "TARNWICK_PROGRAM_FILES", own,
       "the program directory for installed servers is unavailable"},
      {"a link to the real one", "TARNWICK_PROGRAM_FILES", link,
       "the program directory for installed servers is unavailable"},
      {"the owner's manager socket", "TARNWICK_SERVICE_MANAGER_SOCKET", bench_->home() / "manager.sock",
       "failed to open the service manager"},
  };
  OwnerSocket fake(bench_->home() / "manager.sock", bench_->owner());
  for (const auto& c : cases) {
    EnvGuard env;
    env.set(c.variable, c.value.string());
    auto [code, message] = helper(request());
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
  done = true;
  swapper.join();
  EXPECT_FALSE(fake.connected());
  EXPECT_TRUE(nothing_ran_as_root());
  EXPECT_FALSE(bench_->service_registered());
  // Root left nothing in the owner's folder.
  for (const auto& entry : fs::recursive_directory_iterator(own)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_NE(info.st_uid, 0u) << entry.path();
  }
}

TEST_F(ServiceElevation, OnlyTheApprovedProgramIsInstalled) {
  service::Request planted = request();
  planted.source = planted_;
  auto [code, message] = helper(planted);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, "candidate must be the approved installer executable");
  EXPECT_TRUE(nothing_ran_as_root());
  EXPECT_FALSE(fs::exists(bench_->service_dir()));
  // The approved one installs, staged and checked where only root writes.
  auto [installed, failure] = helper(request());
  EXPECT_EQ(installed, 0) << failure;
  struct stat dir {};
  ASSERT_EQ(::stat(bench_->service_dir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_mode & 022, 0u);
  EXPECT_EQ(bench_->tarnwick({"serve", "uninstall"}).code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
