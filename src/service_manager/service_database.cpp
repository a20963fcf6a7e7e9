#include "service_manager/service_database.hpp"

#include <fcntl.h>
#include <unistd.h>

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
    if (file.error() == ENOENT) return std::vector<ServiceRecord>{};
    return std::unexpected(std::string("cannot open the service database: ") + std::strerror(file.error()));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("cannot read the service database: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kDatabaseLimit) return std::unexpected(std::string("the service database is too large"));
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object() || !value.contains("services") || !value["services"].is_array()) {
    return std::unexpected(std::string("the service database is not valid"));
  }
  std::vector<ServiceRecord> records;
  for (const auto& item : value["services"]) {
    auto record = record_from_json(item);
    if (!record) return std::unexpected("the service database is not valid: " + record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

int save_service_database(const fs::path& dir, const std::vector<ServiceRecord>& records) {
  nlohmann::json services = nlohmann::json::array();
  for (const auto& record : records) services.push_back(record_json(record));
  const std::string text = nlohmann::json{{"services", std::move(services)}}.dump() + "\n";
  const fs::path staging = dir / kStagingName;
  {
    auto file = platform::open_file(staging, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file) return file.error();
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(file->fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(file->fd()) != 0) return errno;
  }
  if (::rename(staging.c_str(), (dir / kDatabaseName).c_str()) != 0) return errno;
  auto directory = platform::open_file(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return directory.error();
  if (::fsync(directory->fd()) != 0) return errno;
  return 0;
}

}  // namespace tarnwick::service_manager
