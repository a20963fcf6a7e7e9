/*
 * Stores the service records as one JSON object with a "services" array and reads them back.
 * Saving turns each record into JSON, writes a staging file and renames it into place; loading
 * reads the file whole, parses it and converts record by record. The two converters must name the
 * same keys, because loading requires each key it reads.
 */
#include "service_manager/service_database.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/file.hpp"

namespace tarnwick::service_manager {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseName = "services.json";
constexpr const char* kStagingName = "services.new.json";
constexpr std::size_t kDatabaseLimit = 64 << 20;

nlohmann::json record_json(const ServiceRecord& record) {
  const auto& d = record.definition;
  nlohmann::json access = nlohmann::json::array();
  for (const auto& entry : d.access) access.push_back({{"uid", entry.uid}, {"rights", entry.rights}});
  return {{"name", d.name},
          {"service_type", d.config.service_type},
          {"start_type", d.config.start_type},
          {"command_line", d.config.command_line},
          {"account", d.config.account},
          {"access", std::move(access)},
          {"failure_actions", record.failure_actions},
          {"failure_on_error_exit", record.failure_on_error_exit}};
}

// at() throws for a missing key and get() for a value of the wrong type; both end as the returned
// message, so no JSON exception leaves this function.
std::expected<ServiceRecord, std::string> record_from_json(const nlohmann::json& value) {
  try {
    ServiceRecord record;
    auto& d = record.definition;
    d.name = value.at("name").get<std::string>();
    d.config.service_type = value.at("service_type").get<std::uint32_t>();
    d.config.start_type = value.at("start_type").get<std::uint32_t>();
    d.config.command_line = value.at("command_line").get<std::string>();
    d.config.account = value.at("account").get<std::string>();
    for (const auto& entry : value.at("access")) {
      d.access.push_back({entry.at("uid").get<std::uint32_t>(), entry.at("rights").get<std::uint32_t>()});
    }
    record.failure_actions = value.at("failure_actions").get<bool>();
    record.failure_on_error_exit = value.at("failure_on_error_exit").get<bool>();
    return record;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::vector<ServiceRecord>, std::string> load_service_database(const fs::path& dir) {
  auto file = platform::open_file(dir / kDatabaseName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file) {
    // Only a missing file means an empty list. Other errors must stop the load, or the next save
    // would replace records that were merely unreadable.
    if (file.error() == ENOENT) return std::vector<ServiceRecord>{};
    return std::unexpected(std::string("cannot open the service database: ") + std::strerror(file.error()));
  }
  std::string text;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = platform::read_some(file->fd(), buffer);
    if (!n) return std::unexpected(std::string("cannot read the service database: ") + std::strerror(n.error()));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
    // Tested after each piece of at most 64 KiB, so the text passes the 64 MiB limit by no more
    // than one piece.
    if (text.size() > kDatabaseLimit) return std::unexpected(std::string("the service database is too large"));
  }
  // With false as the last argument a syntax error gives a discarded value and no exception. That
  // value is not an object, so an empty or cut file is refused below.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || !value.contains("services") || !value["services"].is_array()) {
    return std::unexpected(std::string("the service database is not valid"));
  }
  std::vector<ServiceRecord> records;
  for (const auto& item : value["services"]) {
    auto record = record_from_json(item);
    // One bad record refuses the whole database; skipping it would drop it from the file at the
    // next save.
    if (!record) return std::unexpected("the service database is not valid: " + record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

int save_service_database(const fs::path& dir, const std::vector<ServiceRecord>& records) {
  nlohmann::json services = nlohmann::json::array();
  for (const auto& record : records) services.push_back(record_json(record));
  const std::string text = nlohmann::json{{"services", std::move(services)}}.dump() + "\n";
  // In the same directory as the database, so that the rename stays within one file system.
  // O_TRUNC clears what an interrupted save left there.
  const fs::path staging = dir / kStagingName;
  {
    auto file = platform::open_file(staging, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file) return file.error();
    if (int rc = platform::write_all(file->fd(), text); rc != 0) return rc;
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (int rc = platform::sync_file(file->fd()); rc != 0) return rc;
  }
  if (int rc = platform::rename_path(staging, dir / kDatabaseName); rc != 0) return rc;
  // The rename is a change to the directory, which needs a sync of its own to last.
  return platform::sync_dir(dir);
}

}  // namespace tarnwick::service_manager
