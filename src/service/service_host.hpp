// What runs inside an installed service: the process the manager starts
// with `__tarnwick_service` and the path of its `setup.json`. It proves it
// is the process the installation meant, connects to the manager, sends
// its output to the service's `server.log`, reports its states and runs the
// same server as a foreground `serve` until the manager's stop or SIGTERM
// (SIGINT is left to the foreground's Ctrl-C). Failures go to `server.log`
// when it is open, else to the system log.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::service {

// The hidden mode, given the argument after its word: 0 once the service
// has stopped, whatever its own outcome (its stopped status carries that),
// or 1 when the process is not the installed service or cannot connect.
// Writes nothing to its standard streams before they go to the log.
int run_service_host(const std::optional<std::string>& setup_argument);

}  // namespace tarnwick::service
