// The process heap as a whole.
#pragma once

namespace tarnwick::platform {

// Hands the allocator's free pages back to the system. After a burst of
// large buffers has gone, the allocator otherwise keeps their pages for
// reuse, and the process stays as large as it was at the peak.
void release_free_heap();

}  // namespace tarnwick::platform
