// A private service manager for one test: its socket, database and program
// folder in a scratch directory named by the environment variables every
// process honours, the manager running as a child until the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/engine_support.hpp"
#include "support/env_guard.hpp"

namespace tarnwick::testing {

// Where the build put the manager, the test service and the manager's unit,
// and the manager on a test's clock.
const char* service_manager_program();
const char* fake_service_program();
const char* service_manager_unit();
const char* stepped_manager_program();

// Returns once a manager started as `manager` says it takes requests.
void wait_until_ready(platform::ChildProcess& manager);

// Checks `done` every 10 ms for up to 60 s (an install under the sanitizers
// and a full machine takes a good part of that); whether it came true.
bool service_eventually(const std::function<bool()>& done);

// The manager's places lie in a directory that only root can change (under
// /run when the test runs as root), so an elevated helper honours the
// variables that name them.
class PrivateServiceManager {
 public:
  PrivateServiceManager();
  ~PrivateServiceManager();
  PrivateServiceManager(const PrivateServiceManager&) = delete;
  PrivateServiceManager& operator=(const PrivateServiceManager&) = delete;

  // Starts the manager and returns once it takes requests.
  void start();
  // Asks it to end (it stops its services first) and waits for its end.
  void stop();

  const std::filesystem::path& dir() const { return dir_.path(); }
  // A world-writable log in which the test service notes each start.
  const std::filesystem::path& start_log() const { return start_log_; }
  std::size_t starts() const;
  // The command line of the test service in `mode`, with `file` when given.
  std::string service_command(const std::string& mode, const std::optional<std::filesystem::path>& file = {}) const;

 private:
  TempDir dir_;
  EnvGuard env_;
  std::filesystem::path start_log_;
  std::optional<platform::ChildProcess> manager_;
};

// A system account made for one test and removed at its end.
class TestAccount {
 public:
  // Named after `role` and this process, or exactly `name` with `exact`.
  explicit TestAccount(const std::string& role, bool exact = false);
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
};

// Runs `body` in a child that has dropped to `uid` (and its group), and
// returns the child's exit status: `body`'s result, or 90 and up when the
// child could not become `uid`.
int run_as_account(uid_t uid, const std::function<int()>& body);

}  // namespace tarnwick::testing
