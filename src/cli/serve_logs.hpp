// `serve logs`: the end of the installed server's `server.log`, read as
// the pool's owner through the installation's sharing policy, and with
// `--follow` every line appended after it, polled every 200 ms.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Prints the last `tail` lines; with `follow`, then polls until an error
// or the end of the process. A log replaced by a shorter one is printed
// again from its start.
core::Status serve_logs_command(const std::filesystem::path& pool_dir, std::size_t tail, bool follow,
                                OutputFormat format);
// One line: itself and "\n", or an object {"message": line} in the report
// formats.
core::Status print_log_line(std::string_view line, OutputFormat format);

}  // namespace tarnwick::cli
