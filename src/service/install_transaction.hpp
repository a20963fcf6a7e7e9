// An install or update of a pool directory's service as one transaction:
// register (or open) the service, prepare (protect it, keep copies of what
// an update replaces), commit (swap, share the pool state, start, wait
// until ready) and, when the commit fails, roll back to the previous
// program, setup, identity and running state, or to no service at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// What the prepare step found and made.
struct PreparedUpdate {
  Installed installed;
  bool was_running = false;
  std::uint32_t start_type = 0;
};

// What the commit got done, for the rollback, in the order it happens.
struct CommitProgress {
  bool recovery_cleared = false;
  bool disabled = false;
  bool executable_swapped = false;
  bool identity_touched = false;
  bool setup_written = false;
  std::vector<std::filesystem::path> granted_ancestors;
  std::vector<std::filesystem::path> tls_copies;
};

core::Result<ServiceHandle> register_service(const TransactionInput& input);
core::Result<PreparedUpdate> prepare_service_update(const TransactionInput& input, const ServiceHandle& service);
core::Status commit_service_update(const TransactionInput& input, const ServiceHandle& service,
                                   PreparedUpdate& prepared, CommitProgress& progress);
core::Status roll_back_service_update(const TransactionInput& input, const ServiceHandle& service,
                                      const PreparedUpdate& prepared, const CommitProgress& progress);
core::Status run_install_transaction(const TransactionInput& input);

// Removes the system account a service ran as; an absent one is fine.
core::Status remove_service_account(const std::string& account);


}  // namespace tarnwick::service
