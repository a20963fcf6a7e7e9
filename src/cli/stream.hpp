// The message commands `feed`, `fetch`, `follow` and `duplex`: their parsed
// records, their place in the command tree and their drivers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

// Fields are the argument ids.
struct FeedArgs {
  std::string pool;
  std::optional<std::string> data;  // the inline message
  bool contents = false;            // --data
  std::vector<std::string> tag;
  std::optional<std::string> file;
  std::string durability = "fast";
  bool create = false;
  std::optional<std::string> create_size;
  std::uint32_t retry = 0;
  std::optional<std::string> retry_delay;
  InputFormat input = InputFormat::Auto;
};

struct FetchArgs {
  std::string pool;
  std::uint64_t seq = 0;
};

struct FollowArgs {
  bool no_follow = false;
  std::string pool;
  bool create = false;
  std::uint64_t tail = 0;
  bool one = false;
  std::optional<std::string> timeout;
  std::optional<std::string> since;
  std::vector<std::string> where_expr;
  std::vector<std::string> tags;
  bool quiet_drops = false;
  bool no_notify = false;
  std::optional<double> replay;
};

struct DuplexArgs {
  std::string pool;
  std::optional<std::string> me;
  bool create = false;
  std::uint64_t tail = 0;
  std::optional<std::string> timeout;
  std::optional<std::string> since;
  bool echo_self = false;
};

core::Result<int> run_feed(const FeedArgs& args, const CliContext& context);
core::Result<int> run_fetch(const FetchArgs& args, const CliContext& context);
core::Result<int> run_follow(const FollowArgs& args, const CliContext& context);
// Follows the pool on standard output while a second thread stores standard
// input in it; ends with whichever side ends first.
core::Result<int> run_duplex(const DuplexArgs& args, const CliContext& context);
// The chat message of one terminal line (as read, with its line end) as
// compact data text {"from":me,"msg":line}; false for a blank line.
bool chat_line_message(std::string_view me, std::string_view line, std::string& data_json);

kit::Command feed_command_tree();
kit::Command fetch_command_tree();
kit::Command follow_command_tree();
kit::Command duplex_command_tree();
std::expected<FeedArgs, kit::ExtractError> extract_feed_args(kit::Matches& matches);
std::expected<FetchArgs, kit::ExtractError> extract_fetch_args(kit::Matches& matches);
std::expected<FollowArgs, kit::ExtractError> extract_follow_args(kit::Matches& matches);
std::expected<DuplexArgs, kit::ExtractError> extract_duplex_args(kit::Matches& matches);

}  // namespace tarnwick::cli
