/*
 * Lays out an installed server for a private service manager and can then register it there. The
 * constructor does the disk work in order: directories from the outside in, the program copy and
 * its permissions, the installed record, then the state directory and the service's access to it.
 * register_service builds its definition from the setup completed there. Paths and the service
 * name are derived from the canonical pool directory, which ties them to the same installation.
 */
#include "support/hosted_installation.hpp"

#include <stdexcept>

#include "api/state_policy.hpp"
#include "platform/private_files.hpp"
#include "platform/service_control.hpp"
#include "service/service_access.hpp"
#include "service/service_identity.hpp"
#include "support/program_path.hpp"

namespace tarnwick::testing {

namespace fs = std::filesystem;

namespace {

// Turns a failed status into an exception that names the step, which also abandons the rest of the
// constructor.
void hosted_check(const core::Status& status, const char* step) {
  if (!status) throw std::runtime_error(std::string(step) + ": " + status.error().display());
}

}  // namespace

// The initialisers depend on the member order in the class: the comma expression creates the pool
// directory before its canonical form is taken, and the account name is then derived from that
// form.
HostedInstallation::HostedInstallation(PrivateServiceManager& manager, const std::string& bind)
    : pools_(manager.dir() / "pools"),
      canonical_((fs::create_directories(pools_), *api::canonical_pool_dir(pools_))),
      account_(service::service_account_name(canonical_), true) {
  installed_.setup.pool_dir = canonical_;
  installed_.setup.account = account_.name();
  installed_.setup.home = manager.dir();
  installed_.setup.run.bind = bind;
  installed_.setup.run.remote_bind = "127.0.0.1:0";
  installed_.owner = "0";
  // The account is recorded as its decimal uid, so uid 1001 becomes "1001".
  installed_.service_sid = std::to_string(account_.uid());
  const std::string service_sid = installed_.service_sid;

  const fs::path root = *service::service_root_dir();
  hosted_check(service::ensure_installation_directory(root.parent_path(), std::nullopt, std::nullopt), "program folder");
  hosted_check(service::ensure_installation_directory(root, std::nullopt, std::nullopt), "services folder");
  const fs::path dir = *service::service_dir(canonical_);
  // Only this innermost directory is given the owner and the service account; the two above it get
  // neither.
  hosted_check(service::ensure_installation_directory(dir, installed_.owner, service_sid), "service folder");
  installed_.setup.program = dir / std::string(service::kInstalledProgramName);
  // Without overwrite_existing, copying over a program left by an earlier set-up would fail.
  fs::copy_file(program_path(), installed_.setup.program, fs::copy_options::overwrite_existing);
  hosted_check(service::apply_installation_permissions(installed_.setup.program, installed_.owner, service_sid),
               "program copy");
  // Written once setup.program is filled in, so the record includes the path of the copy.
  hosted_check(service::write_installed_record(installed_), "setup");

  auto state = platform::create_private_dir(pools_ / api::kStateDirName, std::nullopt);
  if (!state) throw std::runtime_error("state directory: " + state.error().display());
  hosted_check(service::grant_service_state_access(installed_), "state access");
}

void HostedInstallation::register_service() {
  platform::ServiceDefinition d;
  d.name = service_name();
  d.config.command_line = *service::service_binary_path(installed_.setup);
  d.config.account = account_.name();
  auto created = platform::create_service(d);
  if (!created) throw std::runtime_error("service: " + platform::service_failure_text(created.error()));
}

fs::path HostedInstallation::setup_path() const { return *service::installed_setup_path(canonical_); }
fs::path HostedInstallation::log_path() const { return service::service_state_dir(canonical_) / "server.log"; }
std::string HostedInstallation::service_name() const { return service::service_name(canonical_); }

}  // namespace tarnwick::testing
