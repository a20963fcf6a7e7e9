// Where local pools live.
#pragma once

#include <filesystem>

namespace tarnwick::frontend {

// $HOME/.tarnwick/pools; relative .tarnwick/pools when HOME is unset or empty.
std::filesystem::path default_pool_dir();

}  // namespace tarnwick::frontend
