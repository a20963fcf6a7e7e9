// What a client learns of the local server of a pool directory from the
// server's state there: the loopback listener address it recorded in
// `local.json` and the fingerprint it pins. Both are read strictly, and the
// state directory must pass the private state policy first.
#pragma once

#include <filesystem>
#include <string>

#include "api/socket_address.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

inline constexpr const char* kLocalFileName = "local.json";

// The address the local server of `pool_dir` recorded.
core::Result<SocketAddress> load_local_listener(const std::filesystem::path& pool_dir);
// The fingerprint a server started on `pool_dir`'s stored identity pins.
core::Result<std::string> read_pinned_fingerprint(const std::filesystem::path& pool_dir);

}  // namespace tarnwick::api
