// tarnwick-service-manager: the machine's manager of installed servers. It
// runs as root, one per machine (a systemd unit at boot), and is reached
// through the socket of TARNWICK_SERVICE_MANAGER_SOCKET.
#include <cstdio>

#include "platform/elevation.hpp"
#include "service_manager/service_manager.hpp"

int main() {
  using namespace tarnwick;
  if (!platform::is_administrator()) {
    std::fprintf(stderr, "tarnwick-service-manager: must run as root\n");
    return 1;
  }
  service_manager::MonotonicClock clock;
  return service_manager::run_at_environment_places("tarnwick-service-manager", clock);
}
