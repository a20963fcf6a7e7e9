#include "platform/interrupt.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace tarnwick::platform {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The stop flag that Ctrl-C raises as well, if one was made.
std::atomic<std::atomic<bool>*> g_also{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
// The pipe the handler writes one byte into, so that a wait on its read end
// ends at the interrupt even when the signal reached another thread.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int) {
  g_interrupted.store(true, std::memory_order_relaxed);
  if (std::atomic<bool>* also = g_also.load(std::memory_order_acquire)) also->store(true, std::memory_order_relaxed);
  if (const int fd = g_wake_write.load(std::memory_order_relaxed); fd >= 0) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(fd, "!", 1);
    errno = saved;
  }
}

}  // namespace

std::shared_ptr<const std::atomic<bool>> catch_interrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction previous {};
    if (::sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read.store(ends[0], std::memory_order_release);
      g_wake_write.store(ends[1], std::memory_order_relaxed);
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a wait in the kernel ends at the signal, so its
    // caller sees the flag; the reset lets a second Ctrl-C end a process
    // that is stuck elsewhere.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
  });
  // The flag lives as long as the process; the pointer owns nothing.
  return std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &g_interrupted);
}

int interrupt_wake_fd() {
  // Written once by catch_interrupt's installation, which callers ran first.
  return g_wake_read.load(std::memory_order_acquire);
}

std::shared_ptr<std::atomic<bool>> stop_flag_raised_by_interrupt() {
  // Kept to the end of the process: the handler, on any thread, may still
  // hold the flag it found while a later one replaces it.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::shared_ptr<std::atomic<bool>>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(kept_mutex);
    kept->push_back(flag);
  }
  g_also.store(flag.get(), std::memory_order_release);
  const auto interrupted = catch_interrupt();
  if (interrupted->load(std::memory_order_relaxed)) flag->store(true, std::memory_order_relaxed);
  return flag;
}

}  // namespace tarnwick::platform
