// A stored command line split back into its arguments: whitespace separates
// arguments outside double quotes; a run of backslashes before a double
// quote halves, an odd run making the quote literal; other backslashes are
// kept as they are. It undoes the quoting the service commands write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::service_manager {

std::vector<std::string> split_command_line(std::string_view line);

}  // namespace tarnwick::service_manager
