// Threads with a chosen stack size, for work that recurses deeply.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

// Starts a detached thread running `fn(arg)` on a stack of `stack_bytes`
// (reserved, committed as it is used); false when it cannot be started.
bool start_detached_thread(std::size_t stack_bytes, void (*fn)(void*), void* arg);

}  // namespace tarnwick::platform
