// The `doctor` command: integrity reports of one pool or of every pool of
// the pool directory.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

struct DoctorArgs {
  std::optional<std::string> pool;
  bool all = false;
};

// 0 when every checked pool is healthy (or none was found), 7 when any is corrupt.
core::Result<int> run_doctor(const DoctorArgs& args, const CliContext& context);

kit::Command doctor_command_tree();
std::expected<DoctorArgs, kit::ExtractError> extract_doctor_args(kit::Matches& matches);

}  // namespace tarnwick::cli
