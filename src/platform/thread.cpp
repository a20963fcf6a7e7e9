/*
 * Starts detached threads with a chosen stack size, counts the processors this thread may run on,
 * and names threads.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

namespace {

struct Start {
  void (*fn)(void*);
  void* arg;
};

}  // namespace

bool start_detached_thread(std::size_t stack_bytes, void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  pthread_t thread;
  if (ok) {
    // On the heap because the caller may return before the thread reads it. The thread frees it,
    // or this function does when no thread was created.
    auto* start = new Start{fn, arg};
    ok = pthread_create(&thread, &attr, [](void* p) -> void* {
           // Copied and freed before the call, so nothing leaks if fn never returns.
           Start s = *static_cast<Start*>(p);
           delete static_cast<Start*>(p);
           s.fn(s.arg);
           return nullptr;
         }, start) == 0;
    if (!ok) delete start;
  }
  pthread_attr_destroy(&attr);
  return ok;
}

unsigned usable_cpu_count() {
  // The mask's size is not known up front: grown until the kernel's fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved before CPU_FREE can change it. EINVAL means the mask was too small, so 1024 becomes
    // 2048 and so on; other errors fall back to the online count.
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// Linux allows 15 characters plus the NUL; a longer name is refused and the thread keeps its old
// one.
void name_thread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

}  // namespace tarnwick::platform
