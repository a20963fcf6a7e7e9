// Where local pools live.
#pragma once

#include <filesystem>

namespace tarnwick::cli {

// $HOME/.tarnwick/pools; relative .tarnwick/pools when HOME is unset or empty.
std::filesystem::path default_pool_dir();

}  // namespace tarnwick::cli
