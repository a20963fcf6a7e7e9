// The manager's database of services: one JSON file in the state
// directory, replaced whole (a synced temporary file renamed over it), so
// that a crash leaves either the old database or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_control.hpp"

namespace tarnwick::service_manager {

struct ServiceRecord {
  platform::ServiceDefinition definition;
  bool failure_actions = false;
  // Failure actions also for a stop reported with an error.
  bool failure_on_error_exit = false;
};

// The records in `dir`; none when it holds no database yet. A database that
// does not parse is an error: it is never overwritten by an empty one.
std::expected<std::vector<ServiceRecord>, std::string> load_service_database(const std::filesystem::path& dir);
// 0 or errno.
int save_service_database(const std::filesystem::path& dir, const std::vector<ServiceRecord>& records);

}  // namespace tarnwick::service_manager
