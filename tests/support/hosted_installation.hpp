// One installed server of a scratch pool directory, set up as the
// privileged operation leaves it: the program copy (the built program) and
// `setup.json` under the private manager's program folder, the service
// account, the pool's state shared with it and, on request, its service in
// the manager. The pool's owner is root.
#pragma once

#include <filesystem>
#include <string>

#include "service/installed_records.hpp"
#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {

class HostedInstallation {
 public:
  // Serves on free loopback ports unless `bind` names the local address.
  explicit HostedInstallation(PrivateServiceManager& manager, const std::string& bind = "127.0.0.1:0");
  void register_service();

  const std::filesystem::path& pools() const { return pools_; }
  const std::string& canonical() const { return canonical_; }
  const service::Installed& installed() const { return installed_; }
  std::filesystem::path setup_path() const;
  std::filesystem::path log_path() const;
  std::string service_name() const;
  uid_t service_uid() const { return account_.uid(); }

 private:
  std::filesystem::path pools_;
  std::string canonical_;
  TestAccount account_;
  service::Installed installed_;
};

}  // namespace tarnwick::testing
