/*
 * Writes, finds and removes the records by which the running servers of one user are known. Data
 * flows from register_running_server, which picks the directory, fills a Registration and writes
 * it, into a RegistryEntry whose destructor deletes the file. In the other direction,
 * read_live_registrations reads the files back and keeps the ones whose server repeats the record
 * over HTTP. One JSON form, built by registration_json and read by decode_registration, serves
 * both the file and the reply, so the two can be compared as values. The state shared by calls is
 * the service host's directory, which has to be stored before registration for server_registry_dir
 * to pick it.
 */
#include "serve_registry/registry.hpp"
#include "core/json_dump.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/digest.hpp"
#include "core/pool.hpp"
#include "platform/directory.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "api/http_client.hpp"
#include "api/socket_address.hpp"
#include "api/state_policy.hpp"
#include "api/state_reader.hpp"
#include "api/url.hpp"

namespace tarnwick::serve_registry {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;
using core::path_text_lossy;

namespace fs = std::filesystem;

nlohmann::ordered_json registration_json(const Registration& registration) {
  const ServerDetails& d = registration.details;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["instance"] = registration.instance;
  out["pid"] = d.pid;
  out["pool_dir"] = path_text_lossy(d.pool_dir);
  out["local_url"] = d.local_url;
  // The key is written even without a remote URL, as null, and decode_registration turns that null
  // back into an empty optional, so a record survives the round trip unchanged.
  out["remote_url"] = d.remote_url ? nlohmann::ordered_json(*d.remote_url) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string serialize_registration(const Registration& registration) {
  return core::dump_json(registration_json(registration), core::JsonDumpErrors::Replace);
}

// Fields are checked in the order instance, pid, pool_dir, local_url, remote_url and the first
// problem is returned, so an empty object reports the missing `instance`. The texts are taken as
// they stand.
std::expected<Registration, std::string> decode_registration(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct Registration");
  }
  auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = value.find(key);
    // Null means absent for an optional key only. A null under a required key falls through to the
    // string check and is reported as a wrong type, not as a missing field.
    if (it == value.end() || (!required && it->is_null())) {
      if (required) return std::unexpected(std::string("missing field `") + key + "`");
      return std::optional<std::string>();
    }
    if (!it->is_string()) {
      return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key +
                             "`");
    }
    return std::optional<std::string>(it->get<std::string>());
  };
  Registration out;
  auto instance = text("instance", true);
  if (!instance) return std::unexpected(std::move(instance.error()));
  // Dereferencing twice is valid because a required text either fails or holds a value; the empty
  // optional comes back for optional keys alone.
  out.instance = std::move(**instance);

  auto pid = value.find("pid");
  if (pid == value.end()) return std::unexpected(std::string("missing field `pid`"));
  // The type test comes first, so a negative or fractional number is refused before it is read as
  // 64 bits. The limit then makes the narrowing below exact: 4294967295 passes, 4294967296 is
  // refused.
  if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected(std::string("invalid type: ") + pid->type_name() + ", expected u32 for `pid`");
  }
  out.details.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());

  auto pool_dir = text("pool_dir", true);
  if (!pool_dir) return std::unexpected(std::move(pool_dir.error()));
  out.details.pool_dir = fs::path(**pool_dir);
  auto local_url = text("local_url", true);
  if (!local_url) return std::unexpected(std::move(local_url.error()));
  out.details.local_url = std::move(**local_url);
  auto remote_url = text("remote_url", false);
  if (!remote_url) return std::unexpected(std::move(remote_url.error()));
  out.details.remote_url = std::move(*remote_url);
  return out;
}

Result<Registration> read_server_registration(const fs::path& path) {
  return api::read_state_file<Registration>(path, decode_registration);
}

Status write_server_registration(const fs::path& path, const Registration& registration) {
  return server_state::write_state_file(path, registration_json(registration));
}

namespace {

// The directory goes from empty to set once and then never changes; both accessors hold the mutex
// while they touch it.
struct HostRegistry {
  std::mutex mutex;
  std::optional<fs::path> dir;
};

HostRegistry& host_registry() {
  static HostRegistry registry;
  return registry;
}

}  // namespace

std::optional<fs::path> service_host_registry_dir() {
  HostRegistry& registry = host_registry();
  std::lock_guard lock(registry.mutex);
  return registry.dir;
}

// The first caller wins. A later call returns false and changes nothing, even when it brings the
// same directory.
bool set_service_host_registry_dir(const fs::path& dir) {
  HostRegistry& registry = host_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.dir) return false;
  registry.dir = dir;
  return true;
}

Result<fs::path> server_registry_dir() {
  if (auto service = service_host_registry_dir()) return std::move(*service);
  auto home = platform::env_var("HOME");
  // USERPROFILE is looked at only when HOME gives no value. A HOME that is set but relative, such
  // as "work", ends in the error below without trying it.
  if (!home) home = platform::env_var("USERPROFILE");
  if (!home || !fs::path(*home).is_absolute()) {
    return fail(ErrorKind::Usage, "server discovery requires an absolute user home directory");
  }
  // Beside the default pool directory, ~/.tarnwick/pools.
  return fs::path(*home) / ".tarnwick/servers";
}

std::optional<std::string> registration_remote_url(const std::optional<std::string>& server_origin,
                                                   const boost::asio::ip::tcp::endpoint& https_listener) {
  if (server_origin) return server_origin;
  // A listener bound to a wildcard address is not on loopback, so without an origin it gives no
  // URL.
  if (api::is_loopback_ip(https_listener.address())) {
    return "https://" + api::socket_address_text(https_listener.address(), https_listener.port());
  }
  return std::nullopt;
}

// The path is emptied explicitly because a moved-from path may keep its text, and the old object's
// destructor would then delete the file the new entry stands for.
RegistryEntry::RegistryEntry(RegistryEntry&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      registration_(std::move(other.registration_)),
      pins_(std::move(other.pins_)) {}

// The file is removed while pins_ is still held, since members are destroyed after this body has
// run.
RegistryEntry::~RegistryEntry() {
  if (!path_.empty()) platform::remove_file(path_);
}

Result<RegistryEntry> register_running_server(const fs::path& pool_dir,
                                              const boost::asio::ip::tcp::endpoint& local_listener,
                                              std::optional<std::string> remote_url) {
  auto dir = server_registry_dir();
  if (!dir) return fail(std::move(dir.error()));
  // The pins stay in this local until the entry takes them over, so the directory is held while
  // the file is written, and each early return releases them.
  auto pins = server_state::create_server_state_dir(*dir);
  if (!pins) return fail(std::move(pins.error()));
  if (auto checked = api::check_server_state_path(*dir); !checked) return fail(std::move(checked.error()));

  // 16 random bytes become the 32 hex digits of the instance, which is also the file's name, so
  // two servers of one pool directory get separate files.
  std::array<std::uint8_t, 16> random{};
  if (int rc = platform::fill_random(random); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to access server registry").with_path(*dir).with_io_source(rc));
  }
  Registration registration;
  registration.instance = hex_lower(random);
  registration.details.pid = static_cast<std::uint32_t>(platform::current_process_id());
  auto canonical = api::canonical_pool_dir(pool_dir);
  if (!canonical) return fail(std::move(canonical.error()));
  registration.details.pool_dir = fs::path(*canonical);
  registration.details.local_url =
      "http://" + api::socket_address_text(local_listener.address(), local_listener.port());
  registration.details.remote_url = std::move(remote_url);

  fs::path path = *dir / (registration.instance + ".json");
  if (auto written = write_server_registration(path, registration); !written) return fail(std::move(written.error()));
  // The entry is built only after the write has succeeded, so a failed registration leaves no
  // destructor to delete anything.
  return RegistryEntry(std::move(path), std::move(registration), std::move(*pins));
}

namespace {

constexpr std::size_t kStatusReplyLimit = 16384;
// Probes run one after another, so the waits add up: ten files whose servers stay silent can take
// about 3 seconds.
constexpr auto kProbeDeadline = std::chrono::milliseconds(300);

Error registry_access_error(const fs::path& dir, int code) {
  return Error(ErrorKind::Io).with_message("failed to access server registry").with_path(dir).with_io_source(code);
}

// Whether the server behind `registration` answers with the same record.
bool answers_as_registered(api::HttpAgent& agent, const Registration& registration) {
  const std::string& url = registration.details.local_url;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  // What follows the scheme must be a loopback address before anything is sent, so a file that
  // names another host is dropped without contacting it.
  auto address = api::parse_socket_address(std::string_view(url).substr(kScheme.size()));
  if (!address || !api::is_loopback_ip(address->address())) return false;
  auto parsed = api::parse_url(url + "/v0/serve/status");
  if (!parsed) return false;
  api::HttpRequest request;
  request.url = std::move(*parsed);
  request.deadline = kProbeDeadline;
  auto reply = agent.send(std::move(request));
  if (!reply || (*reply)->status() >= 400) return false;
  auto body = (*reply)->read_all(kStatusReplyLimit);
  if (!body) return false;
  nlohmann::json value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded()) return false;
  auto answered = decode_registration(value);
  // The whole record must match, instance included. A file left behind by a dead server therefore
  // fails even when another server now answers on the same port.
  return answered && *answered == registration;
}

}  // namespace

void sort_server_details(std::vector<ServerDetails>& servers) {
  std::stable_sort(servers.begin(), servers.end(), [](const ServerDetails& a, const ServerDetails& b) {
    // Comparing paths by component differs from comparing text: "/a/b" sorts before "/a-b" because
    // "a" is less than "a-b", although "-" comes before "/" as a character.
    if (a.pool_dir != b.pool_dir) return a.pool_dir < b.pool_dir;
    return a.pid < b.pid;
  });
}

Result<std::vector<ServerDetails>> read_live_registrations(const fs::path& dir) {
  auto entries = platform::list_directory(dir);
  if (!entries) {
    // Only a directory that is missing when it is opened means no servers; the same code from a
    // later step is reported as an error.
    if (entries.error().step == platform::DirError::Step::Open && entries.error().code == ENOENT) {
      return std::vector<ServerDetails>{};
    }
    return fail(registry_access_error(dir, entries.error().code));
  }
  if (auto checked = api::check_server_state_path(dir); !checked) return fail(std::move(checked.error()));
  // Held until the function returns, so the directory stays pinned while its files are read.
  auto pins = api::verify_private_state_dir(dir);
  if (!pins) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access server registry")
                    .with_path(dir)
                    .with_io_source(api::io_cause(pins.error())));
  }
  auto agent = api::HttpAgent::unredirected();
  std::vector<ServerDetails> live;
  for (const auto& entry : *entries) {
    const fs::path path = dir / entry.name;
    // Passes over the temporary files of a commit in progress, whose extension begins with
    // ".tmp-".
    if (path.extension() != ".json") continue;
    // From here on a bad file is skipped and not returned as an error, so one damaged record
    // cannot hide the other servers.
    if (!api::check_server_state_path(path)) continue;
    auto registration = read_server_registration(path);
    if (!registration) continue;
    if (answers_as_registered(*agent, *registration)) live.push_back(std::move(registration->details));
  }
  sort_server_details(live);
  return live;
}

}  // namespace tarnwick::serve_registry
