// The two records of an installation, kept in `setup.json` of its service
// directory: what the service runs (Setup) and who approved it and runs it
// (Installed). Both are compact JSON; every key is required, a repeated key
// is an error and unknown keys are ignored.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::service {

struct Setup {
  std::filesystem::path pool_dir;  // canonical
  std::filesystem::path program;   // the copy in the service directory
  std::string account;             // the service's system account
  std::filesystem::path home;      // the approving owner's home directory
  serve_config::ServeRunArgs run;
};

struct Installed {
  Setup setup;
  std::string owner;        // uid of the approving owner, in decimal
  std::string service_sid;  // uid of the service account, in decimal
};

nlohmann::ordered_json setup_json(const Setup& setup);
nlohmann::ordered_json installed_json(const Installed& installed);
// Whether the text holds an object with a key given twice, at any depth;
// the first such key.
bool has_repeated_key(std::string_view text, std::string& repeated);
// Parses the bytes of `setup.json`, refusing repeated keys at any level.
std::expected<Installed, std::string> parse_installed(std::string_view text);

// Makes the file or directory at `path` root's, written by root alone and
// readable by the owner and the service account given (by everyone while
// no owner is given). Links are refused. `Io` "failed to access service
// state" with the path and the cause.
core::Status apply_installation_permissions(const std::filesystem::path& path, const std::optional<std::string>& owner_sid,
                                            const std::optional<std::string>& service_sid);
// Creates one missing installation directory (not its parents), or checks
// that an existing one is installed state; then applies the permissions.
core::Status ensure_installation_directory(const std::filesystem::path& path, const std::optional<std::string>& owner_sid,
                                           const std::optional<std::string>& service_sid);

// Stages the record as `setup.new.json` beside `setup.json` of its service
// directory (written, synced, made root's and read-only to others) and
// moves it over `setup.json`: a crash leaves the old record whole.
core::Status write_installed_record(const Installed& installed);
// Moves `source` over `target`, written through to disk: `Io` "failed to
// replace installed service file" with the cause.
core::Status replace_installed_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same for the program a service runs: `Io` "failed to replace
// installed service executable". A running program keeps its old image, so
// nothing needs to wait for it here.
core::Status replace_installed_executable(const std::filesystem::path& source, const std::filesystem::path& target);
// The failure actions of the service: restarts after 2, 5 and 10 s, reset
// after 60 s, also on a stop with an error; or none.
core::Status set_crash_recovery(const std::string& service_name, bool enabled);

}  // namespace tarnwick::service
