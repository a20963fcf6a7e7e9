// The `mcp` command: the local MCP server on standard input and output.
#pragma once

#include <expected>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

struct McpArgs {};

core::Result<int> run_mcp(const McpArgs& args, const CliContext& context);

kit::Command mcp_command_tree();
std::expected<McpArgs, kit::ExtractError> extract_mcp_args(kit::Matches& matches);

}  // namespace tarnwick::cli
