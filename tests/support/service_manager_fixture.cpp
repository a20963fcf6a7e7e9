/*
 * Gives a test its own service manager process, command lines for a test service, and temporary
 * system accounts. PrivateServiceManager sets the environment variables in its constructor, before
 * start() spawns the manager that inherits them. The test service is handed the path of a log in
 * the same directory, and starts() counts that log's lines. Creating accounts and switching to
 * them with run_as_account() takes root.
 */
#include "support/service_manager_fixture.hpp"

#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

namespace fs = std::filesystem;

const char* service_manager_program() { return TARNWICK_SERVICE_MANAGER_BIN; }
const char* fake_service_program() { return TARNWICK_FAKE_SERVICE; }
const char* service_manager_unit() { return TARNWICK_SERVICE_UNIT; }
const char* stepped_manager_program() { return TARNWICK_STEPPED_MANAGER; }

void wait_until_ready(platform::ChildProcess& manager) {
  // Collects everything read so far, because one read may end inside the word: "rea" and then
  // "dy\n" still match.
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    pollfd p{manager.stdout_pipe().fd(), POLLIN, 0};
    // The 20 seconds bound each wait for output, not the whole start.
    if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("the service manager did not start");
    char buffer[256];
    ssize_t n = ::read(manager.stdout_pipe().fd(), buffer, sizeof(buffer));
    if (n <= 0) throw std::runtime_error("the service manager ended at its start");
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

bool service_eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

namespace {

fs::path manager_base() { return ::geteuid() == 0 ? fs::path("/run") : fs::temp_directory_path(); }

}  // namespace

PrivateServiceManager::PrivateServiceManager() : dir_(manager_base()) {
  // Reachable by the unprivileged accounts of the tests.
  ::chmod(dir_.path().c_str(), 0755);
  env_.set("TARNWICK_SERVICE_MANAGER_SOCKET", (dir_.path() / "run/manager.sock").string());
  env_.set("TARNWICK_SERVICE_MANAGER_STATE", (dir_.path() / "state").string());
  env_.set("TARNWICK_PROGRAM_FILES", (dir_.path() / "opt").string());
  start_log_ = dir_.path() / "starts.log";
  // Creates the empty log now, so that starts() is 0 before any service ran and the chmod below
  // has a file to open to other accounts.
  std::ofstream(start_log_).flush();
  ::chmod(start_log_.c_str(), 0666);
}

// Runs before the members are destroyed, so the manager still has its directory while it shuts
// down.
PrivateServiceManager::~PrivateServiceManager() { stop(); }

void PrivateServiceManager::start() {
  auto child = platform::ChildProcess::spawn({service_manager_program()});
  if (!child) throw std::runtime_error("cannot start the service manager");
  // Stored before the wait, so that stop() or the destructor still ends the child if the wait
  // throws.
  manager_.emplace(std::move(*child));
  wait_until_ready(*manager_);
}

void PrivateServiceManager::stop() {
  if (!manager_) return;
  ::kill(manager_->pid(), SIGTERM);
  (void)manager_->wait();
  // An empty manager_ makes a second stop() do nothing and lets start() be called again.
  manager_.reset();
}

std::size_t PrivateServiceManager::starts() const {
  std::ifstream in(start_log_);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

std::string PrivateServiceManager::service_command(const std::string& mode,
                                                   const std::optional<fs::path>& file) const {
  // The paths are quoted because they may contain spaces; `mode` goes in as it is.
  std::string line = "\"" + std::string(fake_service_program()) + "\" " + mode + " \"" + start_log_.string() + "\"";
  if (file) line += " \"" + file->string() + "\"";
  return line;
}

TestAccount::TestAccount(const std::string& role, bool exact) {
  // Role "web" in process 4242 gives "twtweb4242"; the process id keeps tests that run side by
  // side apart.
  name_ = exact ? role : "twt" + role + std::to_string(::getpid());
  // useradd fails while another one holds the account files' lock.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto run = platform::run_captured(
        {"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    if (run && run->exit.code == 0 && !run->exit.signal) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This lookup decides, not useradd's exit code: after 50 failed tries, about 5 seconds of
  // pauses, a missing account throws here.
  passwd* entry = ::getpwnam(name_.c_str());
  if (!entry) throw std::runtime_error("cannot create the test account " + name_);
  uid_ = entry->pw_uid;
}

TestAccount::~TestAccount() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto run = platform::run_captured({"/usr/sbin/userdel", name_});
    // 10, 1: the files were locked; 8: a process of the account (a service
    // the test stopped) has not ended yet.
    if (!run || (run->exit.code != 10 && run->exit.code != 1 && run->exit.code != 8)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run_as_account(uid_t uid, const std::function<int()>& body) {
  passwd* entry = ::getpwuid(uid);
  // A uid without an account entry gets the group of the same number.
  const gid_t gid = entry ? entry->pw_gid : static_cast<gid_t>(uid);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once the uid is given up, the process may no longer change its groups.
    // Each step has its own exit code, 90 to 92.
    if (::setgroups(0, nullptr) != 0) ::_exit(90);
    if (::setresgid(gid, gid, gid) != 0) ::_exit(91);
    if (::setresuid(uid, uid, uid) != 0) ::_exit(92);
    // Stays 93 when `body` throws. The child leaves through _exit() so that it does not run the
    // exit handlers it inherited from the test.
    int rc = 93;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 139. A normal exit keeps only the low 8 bits, so a `body`
  // result of 256 would read as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarnwick::testing
