/*
 * Asks the C library's malloc to release its unused memory.
 */
#include "platform/heap.hpp"

#include <malloc.h>

namespace tarnwick::platform {

void release_free_heap() { ::malloc_trim(0); }

}  // namespace tarnwick::platform
