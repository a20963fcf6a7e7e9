// The name of this machine as the server shows it.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::platform {

// The kernel's host name (gethostname); nothing when it cannot be had or is
// empty.
std::optional<std::string> host_name();

// COMPUTERNAME when it is set (an empty value included), else the host
// name: a name set for the server's environment wins over the system's.
std::optional<std::string> machine_name();

}  // namespace tarnwick::platform
