// Threads with a chosen stack size, for work that recurses deeply, and the
// CPUs threads may run on.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

// Starts a detached thread running `fn(arg)` on a stack of `stack_bytes`
// (reserved, committed as it is used); false when it cannot be started.
bool start_detached_thread(std::size_t stack_bytes, void (*fn)(void*), void* arg);

// The number of CPUs this process may run on (its affinity mask), at least
// one; the machine's count when the mask cannot be read.
unsigned usable_cpu_count();

// One step of a busy wait: lets the core's other thread run meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A mutex for sections of well under a microsecond that many threads
// enter: a taker tries for a little while before it sleeps, since a sleep
// and its wake-up cost far more than the wait.
class BriefMutex {
 public:
  void lock() {
    for (int tries = 0; tries < kTries; ++tries) {
      if (mutex_.try_lock()) return;
      cpu_relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kTries = 200;
  std::mutex mutex_;
};

// Names `thread` as tools that list threads show it (at most 15 bytes are
// kept). Named by the thread that started it, it has its name before it runs.
void name_thread(std::thread& thread, const char* name);

}  // namespace tarnwick::platform
