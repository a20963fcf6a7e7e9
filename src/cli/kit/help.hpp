// Help pages rendered from the command table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/kit/command.hpp"

namespace tarnwick::cli::kit {

// The help page of the last command of `path` (root first). `long_help` is the
// --help form (long about, long argument help, values listed); otherwise the -h
// form. `styled` adds bold and underline to headings and option names; the page
// is never wrapped. A command with a template (the root) fills it instead.
std::string render_help(const std::vector<const Command*>& path, bool long_help, bool styled,
                        std::string_view program);

}  // namespace tarnwick::cli::kit
