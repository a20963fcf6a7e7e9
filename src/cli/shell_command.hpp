// Command lines as a shell reads them, for the commands that hints and
// notices suggest: quoted arguments, and the retry of a follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

std::string shell_quote_arg(std::string_view text);
std::string join_command_line(const std::vector<std::string>& arguments);
std::string follow_retry_command(std::string_view pool, std::uint64_t tail, bool one,
                                 const std::optional<std::string>& timeout, const std::optional<std::string>& since,
                                 const std::vector<std::string>& where_expr, const std::vector<std::string>& tags,
                                 bool quiet_drops, bool no_notify, std::optional<double> replay);
// The shortest decimal text that reads back as the same double, never in exponent form.
std::string shortest_decimal(double value);

}  // namespace tarnwick::cli
