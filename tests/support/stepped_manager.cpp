/*
 * Runs a service manager whose clock is a 64-bit number in a shared mapping of a file. The
 * constructor stores the start time before it spawns the child with the file's path, and advance()
 * changes the number before it sends SIGUSR1, so the woken manager finds the new time.
 */
#include "support/stepped_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {

SteppedManager::SteppedManager() {
  const auto clock = dir_ / "clock";
  const int fd = ::open(clock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, sizeof(std::int64_t)) != 0) throw std::runtime_error("cannot make the clock file");
  void* page = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) throw std::runtime_error("cannot map the clock file");
  now_ = static_cast<std::int64_t*>(page);
  std::atomic_ref<std::int64_t>(*now_).store(1000000);
  auto child = platform::ChildProcess::spawn({stepped_manager_program(), clock.string()});
  if (!child) throw std::runtime_error("cannot start the stepped service manager");
  manager_ = std::move(*child);
  // A constructor that throws gets no destructor call, so the child has to be ended here or it
  // would outlive the test.
  try {
    wait_until_ready(manager_);
  } catch (...) {
    manager_.terminate();
    (void)manager_.wait();
    throw;
  }
}

SteppedManager::~SteppedManager() {
  ::kill(manager_.pid(), SIGTERM);
  (void)manager_.wait();
  ::munmap(now_, sizeof(std::int64_t));
}

void SteppedManager::advance(std::int64_t ms) {
  std::atomic_ref<std::int64_t>(*now_).fetch_add(ms);
  ::kill(manager_.pid(), SIGUSR1);
}

}  // namespace tarnwick::testing
