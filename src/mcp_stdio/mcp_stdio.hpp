// The MCP server on standard input and output: one JSON-RPC request per
// input line, one response line per answered request, until input ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/jsonrpc.hpp"

namespace tarnwick::mcp {

// Serves the pools of `pool_dir` on descriptors `in` and `out`; success
// once the input ends, an Error when reading or writing fails.
core::Status run_mcp_stdio(const std::filesystem::path& pool_dir, int in = 0, int out = 1);

// Writes the response text and a line feed to `out` at once.
core::Status write_mcp_message(int out, std::string_view json_text);

}  // namespace tarnwick::mcp
