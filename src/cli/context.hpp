// What every command driver receives besides its own record; a header of its
// own so that a driver does not see the other drivers.
#pragma once

#include <filesystem>

#include "cli/option_values.hpp"

namespace tarnwick::cli {

struct CliContext {
  std::filesystem::path pool_dir;
  ColorMode color = ColorMode::Auto;
  OutputFormat format = OutputFormat::Json;
};

}  // namespace tarnwick::cli
