// The per-user registry of running servers: one private JSON file per
// running server, named after a random instance, that `serve status` reads
// to find the servers of this user. A file proves nothing by itself; it
// stays only while its server runs, and dies with the RegistryEntry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "server_state/server_state.hpp"

namespace tarnwick::serve_registry {

// One running server. Pool directories compare as paths, component by
// component.
struct ServerDetails {
  std::uint32_t pid = 0;
  std::filesystem::path pool_dir;  // canonical
  std::string local_url;           // "http://" and the local listener's address
  std::optional<std::string> remote_url;
  bool operator==(const ServerDetails&) const = default;
};

struct Registration {
  std::string instance;  // 32 lower-case hex digits
  ServerDetails details;
  bool operator==(const Registration&) const = default;
};

// Compact JSON, keys "instance", "pid", "pool_dir", "local_url",
// "remote_url" (null when absent); the body of GET /v0/serve/status too.
std::string serialize_registration(const Registration& registration);
nlohmann::ordered_json registration_json(const Registration& registration);
// The record of a parsed document: the first four keys required, the
// remote URL missing or null when absent, other keys ignored.
std::expected<Registration, std::string> decode_registration(const nlohmann::json& value);

core::Result<Registration> read_server_registration(const std::filesystem::path& path);
core::Status write_server_registration(const std::filesystem::path& path, const Registration& registration);

// The registry of the service host this process runs as: nothing unless
// the host has stored it.
std::optional<std::filesystem::path> service_host_registry_dir();
// Stores it, once per process; false when one was stored already.
bool set_service_host_registry_dir(const std::filesystem::path& dir);

// Where this user's servers register: the service host's own directory,
// else .tarnwick/servers under HOME (USERPROFILE when HOME is unset), which
// must be absolute: `Usage` "server discovery requires an absolute user
// home directory" otherwise.
core::Result<std::filesystem::path> server_registry_dir();

// The remote URL a server registers: its HTTPS origin when it has one, else
// "https://" and the HTTPS listener's address when that is a loopback
// address, else none.
std::optional<std::string> registration_remote_url(const std::optional<std::string>& server_origin,
                                                   const boost::asio::ip::tcp::endpoint& https_listener);

// A registration in place. Dropping it removes the file (a failure is
// ignored) and closes the registry directory's pins.
class RegistryEntry {
 public:
  RegistryEntry(std::filesystem::path path, Registration registration, server_state::PinnedDirs pins)
      : path_(std::move(path)), registration_(std::move(registration)), pins_(std::move(pins)) {}
  RegistryEntry(RegistryEntry&& other) noexcept;
  RegistryEntry& operator=(RegistryEntry&&) = delete;
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;
  ~RegistryEntry();

  const std::filesystem::path& path() const { return path_; }
  const Registration& registration() const { return registration_; }

 private:
  std::filesystem::path path_;  // empty once moved from
  Registration registration_;
  server_state::PinnedDirs pins_;
};

// Records this server: the registry directory created private (with its
// missing parents) and checked, a fresh instance, this process's id, the
// canonical pool directory and the local listener's URL, written as a
// private state file `<instance>.json`.
core::Result<RegistryEntry> register_running_server(const std::filesystem::path& pool_dir,
                                              const boost::asio::ip::tcp::endpoint& local_listener,
                                              std::optional<std::string> remote_url);

// The servers of a registry directory that answer GET /v0/serve/status on
// their loopback address with exactly the registration of their file, each
// probe bounded by 300 ms; sorted by pool directory, then pid. A missing
// directory has none; files that do not parse, servers that do not answer
// or answer otherwise are left out, and left in place.
core::Result<std::vector<ServerDetails>> read_live_registrations(const std::filesystem::path& dir);

// Sorts by pool directory (component by component), then pid, stably.
void sort_server_details(std::vector<ServerDetails>& servers);

}  // namespace tarnwick::serve_registry
