// The `mcp` command: the local MCP server on standard input and output.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"

namespace tarnwick::frontend {
struct CliContext;
struct ExtractError;
}  // namespace tarnwick::frontend

namespace tarnwick::cli {

struct McpArgs {};

Result<int> run_mcp(const McpArgs& args, const frontend::CliContext& context);

frontend::Command mcp_command_tree();
std::expected<McpArgs, frontend::ExtractError> extract_mcp_args(frontend::Matches& matches);

}  // namespace tarnwick::cli
