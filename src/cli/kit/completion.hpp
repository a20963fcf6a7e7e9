// Shell completion scripts generated from the command table.
#pragma once

#include <string>
#include <string_view>

#include "cli/kit/command.hpp"
#include "cli/kit/values.hpp"

namespace tarnwick::cli::kit {

// The whole script for `shell`, completing `root` under the command name `program`.
std::string completion_script(CompletionShell shell, const Command& root, std::string_view program);

}  // namespace tarnwick::cli::kit
