// Install and uninstall as an ordinary user: the operation is described in
// a Request and carried out by run_privileged_service_operation, in this
// process when it is an administrator, else in a copy of the program that
// the elevator starts in the hidden mode `__tarnwick_admin`, which leaves
// its outcome in a result file in the user's home.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::service {

inline constexpr std::string_view kAdminModeWord = "__tarnwick_admin";

// One privileged service operation.
struct Request {
  std::string action;              // "install" or "uninstall"
  std::filesystem::path pool_dir;  // canonical
  std::string owner;               // the requesting account's uid, in decimal
  std::filesystem::path home;      // its home directory
  std::filesystem::path source;    // the program file that asked
  serve_config::ServeRunArgs options;
  bool no_udp = false;
  bool no_udp_follow = false;
  std::string result;  // 32 lower-case hex digits: the result file's name
};

// Compact JSON, keys in field order; `Usage` "failed to encode service
// request" for a path that is not UTF-8.
core::Result<std::string> encode_service_request(const Request& request);
// Every key required but the two flags (false when missing); unknown keys
// ignored, a repeated key refused. The parser's reason on failure.
std::expected<Request, std::string> parse_service_request(std::string_view text);

core::Result<Request> build_service_request(const std::filesystem::path& pool_dir, std::string_view action,
                                            const serve_config::ServeRunArgs& options, bool no_udp,
                                            bool no_udp_follow);

// `home`/.tarnwick/service-results/`result`.json, once `home` is the
// caller's home and `result` 32 hex digits: `Usage` "invalid service
// operation result path" otherwise.
core::Result<std::filesystem::path> service_result_path(const Request& request);

core::Status run_service_operation_elevated(const Request& request);

// The hidden mode: `args` are the arguments after the mode's word. Exit
// code 0 when the operation succeeded, 1 otherwise; failures are written as
// one line on standard error.
int run_elevated_helper(const std::vector<std::string>& args);

}  // namespace tarnwick::service
