// Threads with a chosen stack size, for work that recurses deeply, and the
// CPUs threads may run on.
#pragma once

#include <cstddef>
#include <thread>

namespace tarnwick::platform {

// Starts a detached thread running `fn(arg)` on a stack of `stack_bytes`
// (reserved, committed as it is used); false when it cannot be started.
bool start_detached_thread(std::size_t stack_bytes, void (*fn)(void*), void* arg);

// The number of CPUs this process may run on (its affinity mask), at least
// one; the machine's count when the mask cannot be read.
unsigned usable_cpu_count();

// Names `thread` as tools that list threads show it (at most 15 bytes are
// kept). Named by the thread that started it, it has its name before it runs.
void name_thread(std::thread& thread, const char* name);

}  // namespace tarnwick::platform
