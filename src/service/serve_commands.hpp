// The drivers of `serve install`, `serve start`, `serve stop`, `serve
// restart` and `serve uninstall` on one pool directory; each returns the
// status its report prints.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "serve_config/serve_config.hpp"
#include "service/installed_lookup.hpp"

namespace tarnwick::service {

core::Result<Status> serve_install_command(const std::filesystem::path& pool_dir,
                                           const serve_config::ServeRunArgs& options, bool no_udp, bool no_udp_follow);
// `action` is "start", "stop", "restart" or "uninstall".
core::Result<Status> serve_control_command(const std::filesystem::path& pool_dir, std::string_view action);

}  // namespace tarnwick::service
