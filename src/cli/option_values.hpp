// The option value sets of the command line kit, under the names the
// drivers and the output use.
#pragma once

#include "cli/kit/values.hpp"

namespace tarnwick::cli {

using kit::ColorMode;
using kit::CompletionShell;
using kit::InputFormat;
using kit::OutputFormat;

}  // namespace tarnwick::cli
