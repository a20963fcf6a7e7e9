/*
 * Ties the mcp command line to the stdio server. The command adds no options of its own, so
 * extraction yields an empty argument struct and the run takes its pool directory from the shared
 * context.
 */
#include "cli/mcp.hpp"

#include "cli/context.hpp"
#include "mcp_stdio/mcp_stdio.hpp"

namespace tarnwick::cli {
using core::Result;
using core::fail;

using kit::Command;

Result<int> run_mcp(const McpArgs&, const CliContext& context) {
  // The exit code 0 is reached only once the server has returned without an error; its failure
  // goes to the caller unchanged.
  if (auto served = mcp::run_mcp_stdio(context.pool_dir); !served) return fail(std::move(served.error()));
  return 0;
}

Command mcp_command_tree() {
  return Command("mcp")
      .with_about("Serve local MCP tools and resources on stdin/stdout")
      .with_long_about(
          "Start an MCP process that exposes local pools.\n\nThe process reads newline-delimited JSON-RPC requests "
          "from stdin and writes\nresponses to stdout. It exits when stdin closes. Use `--dir` to select the\nlocal "
          "pool directory.\n\nFor a remote server, configure your MCP client with its HTTPS /mcp URL.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick mcp\n  $ tarnwick mcp --dir /path/to/pools\n\nINPUT AND OUTPUT\n  Reads JSON-RPC "
          "on stdin and writes JSON-RPC on stdout until stdin closes.")
      .with_display_order(9);
}

// The matches are left unread, so this cannot fail.
std::expected<McpArgs, kit::ExtractError> extract_mcp_args(kit::Matches&) { return McpArgs{}; }

}  // namespace tarnwick::cli
