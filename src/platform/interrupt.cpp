#include "platform/interrupt.hpp"

#include <signal.h>

#include <mutex>

namespace tarnwick::platform {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_interrupt(int) { g_interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

std::shared_ptr<const std::atomic<bool>> catch_interrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction previous {};
    if (::sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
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

}  // namespace tarnwick::platform
