#include "platform/mapping_fault.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarnwick::platform {

namespace {

struct Slot {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> faulted{false};
};

// Fixed storage, so the handler reads nothing that can be freed under it.
constexpr int kSlots = 1024;
Slot g_slots[kSlots];
struct sigaction g_previous_bus_action {};

void on_bus_error(int sig, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (Slot& slot : g_slots) {
      const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
      const std::size_t length = slot.length.load(std::memory_order_acquire);
      if (base == 0 || addr < base || addr - base >= length) continue;
      // The whole range at once: once the file is short, every later page
      // would fault too, and the mapping is of no further use.
      void* p = ::mmap(reinterpret_cast<void*>(base), length, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) break;
      slot.faulted.store(true, std::memory_order_release);
      return;
    }
  }
  // Not ours: the earlier disposition takes the fault when the access is
  // made again, or now for a signal that was sent.
  ::sigaction(sig, &g_previous_bus_action, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

void install_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_previous_bus_action) == 0;
  }();
  (void)installed;
}

}  // namespace

int register_mapping(void* base, std::size_t length) {
  install_handler();
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  for (int i = 0; i < kSlots; ++i) {
    std::uintptr_t expected = 0;
    if (g_slots[i].base.compare_exchange_strong(expected, address, std::memory_order_acq_rel)) {
      g_slots[i].faulted.store(false, std::memory_order_relaxed);
      g_slots[i].length.store(length, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void unregister_mapping(int slot) {
  if (slot < 0) return;
  g_slots[slot].length.store(0, std::memory_order_release);
  g_slots[slot].faulted.store(false, std::memory_order_relaxed);
  g_slots[slot].base.store(0, std::memory_order_release);
}

bool mapping_faulted(int slot) { return slot >= 0 && g_slots[slot].faulted.load(std::memory_order_acquire); }

}  // namespace tarnwick::platform
