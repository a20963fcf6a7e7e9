// tarnwick-service-manager: the machine's manager of installed servers. It
// runs as root, one per machine (a systemd unit at boot), and is reached
// through the socket of TARNWICK_SERVICE_MANAGER_SOCKET.
#include <cstdio>

#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/service_control.hpp"
#include "service_manager/service_manager.hpp"

namespace {

tarnwick::service_manager::ServiceManager* running_manager = nullptr;

void on_signal(int) {
  if (running_manager) running_manager->request_shutdown();
}

}  // namespace

int main() {
  using namespace tarnwick;
  if (!platform::is_administrator()) {
    std::fprintf(stderr, "tarnwick-service-manager: must run as root\n");
    return 1;
  }
  service_manager::MonotonicClock clock;
  auto socket = platform::service_manager_socket_path();
  auto state = platform::service_manager_state_dir();
  if (!socket || !state) {
    std::fprintf(stderr, "tarnwick-service-manager: %s must name a place only root can change\n",
                 socket ? "TARNWICK_SERVICE_MANAGER_STATE" : "TARNWICK_SERVICE_MANAGER_SOCKET");
    return 1;
  }
  service_manager::ManagerConfig config{*socket, *state, platform::service_location_environment()};
  auto manager = service_manager::ServiceManager::open(std::move(config), clock);
  if (!manager) {
    std::fprintf(stderr, "tarnwick-service-manager: %s\n", manager.error().c_str());
    return 1;
  }
  running_manager = manager->get();
  platform::handle_stop_signals(on_signal);
  platform::ignore_broken_pipe_signal();
  // The sign that requests are taken from now on.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  (*manager)->run();
  running_manager = nullptr;
  return 0;
}
