// The administrator's side of `serve install` and `serve uninstall`: every
// field of the Request checked, then, under the pool directory's
// service-operation lock, the service installed or updated through the
// install transaction, or removed with its files and access entries.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::service {

struct Request;

// The service-operation lock of a pool directory, held while it lives.
class OperationLock {
 public:
  OperationLock() = default;
  explicit OperationLock(platform::PrivateHandle file) : file_(std::move(file)) {}
  OperationLock(OperationLock&&) noexcept = default;
  OperationLock& operator=(OperationLock&&) noexcept = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  ~OperationLock();
  void release() { file_.close(); }

 private:
  platform::PrivateHandle file_;
};

// Opens `service.lock` (created when missing, private under the policy)
// and locks it without waiting: `Io` "failed to access service state", or
// `Io` "another service operation is in progress", with the lock's path.
core::Result<OperationLock> take_operation_lock(const std::filesystem::path& lock_path,
                                                const std::optional<platform::PrivateStatePolicy>& policy);

core::Status run_privileged_service_operation(const Request& request);

}  // namespace tarnwick::service
