#include "platform/thread.hpp"

#include <pthread.h>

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
    auto* start = new Start{fn, arg};
    ok = pthread_create(&thread, &attr, [](void* p) -> void* {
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

}  // namespace tarnwick::platform
