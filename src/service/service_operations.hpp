// The service commands' side of the service manager: open the manager and
// a pool directory's service, read its status and configuration, check it
// is the service this installation made, change its start type, start it,
// and stop it while following its process to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/service_control.hpp"

namespace tarnwick::service {

struct Setup;

// An opened service: its name and the rights it was opened with.
struct ServiceHandle {
  std::string name;
  std::uint32_t access = 0;
};

// How to start the manager, with systemd and without.
inline constexpr std::string_view kStartManagerHint =
    "Start it as root with `systemctl start tarnwick-service-manager`, or, without systemd, with "
    "`nohup tarnwick-service-manager >>/var/log/tarnwick-service-manager.log 2>&1 &`.";

// `Io` "failed to open the service manager" with the socket's path, the
// cause and a hint to start it, when the manager does not answer; `Busy`
// with the hint to try again when it answers busy.
core::Status open_service_manager();
// Nothing when no such service exists, or, with `accept_deleting`, when it
// is marked for deletion.
core::Result<std::optional<ServiceHandle>> open_installed_service(std::string_view canonical_pool_dir,
                                                                  std::uint32_t access, bool accept_deleting);
core::Result<platform::ServiceStatusRecord> query_service_status(const ServiceHandle& service);
// Opened with `extra_access` and the query rights, refusing a service marked
// for deletion, and checked against the Setup: own process, the Setup's
// command line, its account (compared in lower case).
core::Result<ServiceHandle> open_verified_service(const Setup& setup, std::uint32_t extra_access);
core::Result<std::uint32_t> service_start_type(const ServiceHandle& service);
core::Status set_service_start_type(const ServiceHandle& service, std::uint32_t start_type);
// The uid of a system account, in decimal.
core::Result<std::string> account_sid_string(const std::string& account);
// Already running counts as started.
core::Status start_installed_service(const ServiceHandle& service);
// Asks for a stop until it is accepted, then waits for the stopped state
// and for the process to end, 30 s in all, polling every 100 ms.
core::Status stop_service_and_wait(const ServiceHandle& service);

}  // namespace tarnwick::service
