// The single entry of the server: the foreground `serve` and a service host
// start it the same way.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::serve_entry {

// Validates the options, creates the pool directory, opens its server
// state (the server lock is held from then on), runs the server on a
// multi-threaded runtime until it stops and returns the run's result.
core::Status run_secure_serve(const std::filesystem::path& pool_dir, const serve_config::ServeRunArgs& options);

}  // namespace tarnwick::serve_entry
