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

#include "core/error.hpp"
#include "service/installed_records.hpp"

namespace tarnwick::service {

// The hidden mode, given the argument after its word: 0 once the service
// has stopped, whatever its own outcome (its stopped status carries that),
// or 1 when the process is not the installed service or cannot connect.
// Writes nothing to its standard streams before they go to the log.
int run_service_host(const std::optional<std::string>& setup_argument);

// Stores the verified record for the service's main routine, once per
// process; it also makes this process's server register in the service's
// own registry.
core::Status init_service_host_options(const Installed& installed);
core::Error service_host_initialized_error();

// Records a failure where an administrator finds it: its one-line display
// and every cause, as one line appended to the log when one is open (`log`
// a descriptor); otherwise, or when that write fails, to the system log.
void report_service_error(const core::Error& error, std::optional<int> log);

}  // namespace tarnwick::service
