#include "cli/pool_dir.hpp"

#include "core/pool.hpp"

namespace tarnwick::frontend {

// The storage engine owns the directory and the name rules, so a name typed
// here and one that arrives over the network reach the same file.
std::filesystem::path default_pool_dir() { return tarnwick::default_pool_dir(); }

}  // namespace tarnwick::frontend
