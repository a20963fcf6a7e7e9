#include "cli/pool_dir.hpp"

#include "api/client.hpp"

namespace tarnwick::cli {
using api::new_local_client;

// The local client's own directory, the one whose name rules a server's
// pools follow too, so a name typed here and one that arrives over the
// network reach the same file.
std::filesystem::path default_pool_dir() { return new_local_client().pool_dir(); }

}  // namespace tarnwick::cli
