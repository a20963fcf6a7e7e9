// A service manager on a clock that moves only when the test says so, at the
// places a PrivateServiceManager (or the test's environment) names: its
// failure actions and its connections' timeouts then happen exactly when the
// test advances the clock.
//
// It runs as a process of its own. A manager thread in the test's process
// would allocate while the test forks the children that act as other
// accounts, and such a child can then wait forever on an allocator lock that
// the thread held at the fork (the address sanitizer's allocator takes no
// care of a fork).
#pragma once

#include <cstdint>

#include "platform/process.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::testing {

class SteppedManager {
 public:
  // Returns once the manager takes requests.
  SteppedManager();
  // Asks it to end (it stops its services first) and waits for its end.
  ~SteppedManager();
  SteppedManager(const SteppedManager&) = delete;
  SteppedManager& operator=(const SteppedManager&) = delete;

  // The manager's clock has moved when this returns; the manager is woken
  // to look at it.
  void advance(std::int64_t ms);

 private:
  TempDir dir_;
  std::int64_t* now_ = nullptr;
  platform::ChildProcess manager_;
};

}  // namespace tarnwick::testing
