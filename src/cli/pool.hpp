// The `pool` command: create, list, info and delete of pool files, its
// parsed records and its place in the command tree.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

// Records of the four subcommands; fields are the argument ids.
namespace pool_args {
struct Create {
  std::vector<std::string> names;
  std::optional<std::string> size;
  std::optional<std::uint32_t> index_capacity;
};
struct Info {
  std::string name;
};
struct Delete {
  std::vector<std::string> names;
};
struct List {
  std::optional<std::string> server;
};
}  // namespace pool_args

using PoolCommand = std::variant<pool_args::Create, pool_args::Info, pool_args::Delete, pool_args::List>;

// The record of `pool` itself.
struct PoolArgs {
  PoolCommand subcommand;
};

// Exit code: 0, or for delete the first failure's kind number plus one.
core::Result<int> run_pool_command(PoolCommand command, const CliContext& context);
core::Result<int> run_pool_create(const pool_args::Create& args, const CliContext& context);
core::Result<int> run_pool_list(const pool_args::List& args, const CliContext& context);
core::Result<int> run_pool_info(const pool_args::Info& args, const CliContext& context);
core::Result<int> run_pool_delete(const pool_args::Delete& args, const CliContext& context);

// The `pool` subtree of the command table and the extraction of its record.
kit::Command pool_command_tree();
std::expected<PoolArgs, kit::ExtractError> extract_pool_args(kit::Matches& matches);

}  // namespace tarnwick::cli
