// An install or update of a pool directory's service as one transaction:
// register (or open) the service, prepare (protect it, keep copies of what
// an update replaces), commit (swap, share the pool state, start, wait
// until ready) and, when the commit fails, roll back to the previous
// program, setup, identity and running state, or to no service at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "service/installed_records.hpp"
#include "service/service_operations.hpp"

namespace tarnwick::service {

struct Request;

struct TransactionInput {
  std::filesystem::path service_dir;
  std::optional<Installed> existing;
  const Request* request = nullptr;
  std::filesystem::path pool_dir;  // canonical
  Setup setup;                     // the new one

  std::filesystem::path staged_program() const { return service_dir / "tarnwick.new"; }
  std::filesystem::path previous_program() const { return service_dir / "tarnwick.previous"; }
  std::filesystem::path previous_setup() const { return service_dir / "setup.previous.json"; }
  std::filesystem::path previous_identity() const { return service_dir / "identity.previous.json"; }
};

core::Result<ServiceHandle> register_service(const TransactionInput& input);
core::Status run_install_transaction(const TransactionInput& input);

// Removes the system account a service ran as; an absent one is fine.
core::Status remove_service_account(const std::string& account);

}  // namespace tarnwick::service
