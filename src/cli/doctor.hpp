// The `doctor` command: integrity reports of one pool or of every pool of
// the pool directory.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"

namespace tarnwick::frontend {
struct CliContext;
struct ExtractError;
}  // namespace tarnwick::frontend

namespace tarnwick::cli {

struct DoctorArgs {
  std::optional<std::string> pool;
  bool all = false;
};

// 0 when every checked pool is healthy (or none was found), 7 when any is corrupt.
Result<int> run_doctor(const DoctorArgs& args, const frontend::CliContext& context);

frontend::Command doctor_command_tree();
std::expected<DoctorArgs, frontend::ExtractError> extract_doctor_args(frontend::Matches& matches);

}  // namespace tarnwick::cli
