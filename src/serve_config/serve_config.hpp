// The twelve serve run options, their validation into the configuration a
// server starts from, their stored JSON form and the merge of an
// installation over an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tarnwick::serve_config {

// The run options exactly as given; every field may be absent. The command
// line fills `udp_follow` always (false without the flag); a stored record
// may leave it out.
struct ServeRunArgs {
  std::optional<std::string> server;
  std::optional<std::string> bind;
  std::optional<std::string> remote_bind;
  std::optional<std::string> udp;
  std::optional<bool> udp_follow;
  std::optional<std::string> shared_address;
  std::optional<std::filesystem::path> front_cert;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<std::uint64_t> max_tail_timeout_ms;
  std::optional<std::size_t> max_tail_concurrency;
  bool operator==(const ServeRunArgs&) const = default;
};

inline constexpr std::string_view kDefaultBind = "127.0.0.1:9700";
inline constexpr std::string_view kDefaultUdp = "127.0.0.1:9701";
inline constexpr std::uint16_t kDefaultRemotePort = 9743;
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 1048576;
inline constexpr std::uint64_t kDefaultMaxTailTimeoutMs = 30000;
inline constexpr std::size_t kDefaultMaxTailConcurrency = 64;

// The validated options. `server` is the HTTPS origin remote clients use
// ("https://host" or "https://host:port", no trailing slash), absent when
// none was given in either spelling; `shared_address` never survives
// validation, its value moves into `server`. The address texts parse with
// parse_socket_address, `bind` is a loopback address, the limits are above
// zero, the TLS pair is complete or absent and loads, and every path is
// canonical and absolute.
struct ServeConfig {
  std::optional<std::string> server;
  std::string bind;
  std::string remote_bind;
  std::optional<std::string> udp;         // present exactly when UDP input runs
  std::optional<bool> udp_follow;         // absent or false: no UDP followers
  std::optional<std::filesystem::path> front_cert;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  std::uint64_t max_tail_timeout_ms = kDefaultMaxTailTimeoutMs;
  std::size_t max_tail_concurrency = kDefaultMaxTailConcurrency;
  bool operator==(const ServeConfig&) const = default;

  bool udp_followers() const { return udp_follow.value_or(false); }
};

// The configuration as run options again, as an installed setup saves it.
ServeRunArgs to_run_args(const ServeConfig& config);

// `Io` with the message, the path and the system error as cause; no hint.
core::Error io_error_at_path(std::string_view message, const std::filesystem::path& path, int errno_code);
// `Usage` with the message and nothing else.
core::Error usage_error(std::string_view message);

// Whether a TLS certificate and key load as the server's identity; the
// server's TLS layer gives it, so the options know no TLS code.
using TlsPairCheck =
    std::function<core::Status(const std::filesystem::path& cert_file, const std::filesystem::path& key_file)>;

// Validates the options and fills every default; stops at the first
// problem. Reads the TLS files (the pair through `check_tls_pair`) and
// resolves paths, changes nothing.
core::Result<ServeConfig> build_serve_config(const ServeRunArgs& options, const TlsPairCheck& check_tls_pair);

// `serve install` over the options of an earlier installation (if any):
// what was given now replaces what was saved, the two removal flags drop
// UDP input or UDP followers, and the result is validated.
core::Result<ServeConfig> merge_install_options(const std::optional<ServeRunArgs>& previous, const ServeRunArgs& given,
                                          bool no_udp, bool no_udp_follow, const TlsPairCheck& check_tls_pair);

// An installed server must be reachable where its setup says: no port 0.
core::Status require_fixed_listener_ports(const ServeConfig& config);

// The canonical absolute path, links resolved; `Io` "failed to resolve
// service path" with the path as given.
core::Result<std::filesystem::path> resolve_service_path(const std::filesystem::path& path);

// The stored form: keys in field order; "udp" and "udp_follow" left out
// when absent, every other absent field null.
nlohmann::ordered_json serve_run_args_to_json(const ServeRunArgs& args);
// Reads the stored form: keys in any order, missing or null is absent,
// unknown keys ignored; the reason a value does not fit otherwise.
std::expected<ServeRunArgs, std::string> serve_run_args_from_json(const nlohmann::json& value);

}  // namespace tarnwick::serve_config
