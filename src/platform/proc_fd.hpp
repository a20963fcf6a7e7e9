// The name under /proc that reaches the file behind a descriptor, whatever
// its own name is now (or whether it still has one). Calls that take no
// descriptor, or refuse an O_PATH one, reach the very same file through it.
#pragma once

#include <cstdio>

namespace tarnwick::platform {

struct ProcFdName {
  char text[32];
  explicit ProcFdName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

}  // namespace tarnwick::platform
