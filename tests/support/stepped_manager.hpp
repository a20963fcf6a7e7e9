// A service manager run in the test's own process on a clock that moves
// only when the test says so, at the places a PrivateServiceManager (or the
// test's environment) names: its failure actions and its connections'
// timeouts then happen exactly when the test advances the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/service_control.hpp"
#include "service_manager/service_manager.hpp"

namespace tarnwick::testing {

class SteppedClock final : public service_manager::Clock {
 public:
  std::int64_t now_ms() override { return now_.load(); }
  void advance(std::int64_t ms, service_manager::ServiceManager& manager) {
    now_ += ms;
    manager.wake();
  }

 private:
  std::atomic<std::int64_t> now_{1000000};
};

// Opens the manager of the environment's socket and database and runs it on
// a thread until the object ends.
class SteppedManager {
 public:
  SteppedManager() {
    auto opened = service_manager::ServiceManager::open(
        {*platform::service_manager_socket_path(), *platform::service_manager_state_dir(),
         platform::service_location_environment()},
        clock_);
    if (!opened) throw std::runtime_error(opened.error());
    manager_ = std::move(*opened);
    loop_ = std::thread([this] { manager_->run(); });
  }
  ~SteppedManager() {
    manager_->request_shutdown();
    loop_.join();
  }
  SteppedManager(const SteppedManager&) = delete;
  SteppedManager& operator=(const SteppedManager&) = delete;

  service_manager::ServiceManager& manager() { return *manager_; }
  void advance(std::int64_t ms) { clock_.advance(ms, *manager_); }

 private:
  SteppedClock clock_;
  std::unique_ptr<service_manager::ServiceManager> manager_;
  std::thread loop_;
};

}  // namespace tarnwick::testing
