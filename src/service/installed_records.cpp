/*
 * Converts an installation's record to and from JSON and puts its files in place with the right
 * access. Writing goes through a staged file that is synced and given its permissions before a
 * rename makes it the record, so readers meet the old or the new one, complete. Reading is strict:
 * repeated keys are refused first, then each field is required in turn. Account ids are kept as
 * decimal text in the record and become numbers here when permissions are applied. The last
 * function switches the service manager's crash handling.
 */
#include "service/installed_records.hpp"
#include "core/json_dump.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include "core/pool.hpp"
#include "platform/file.hpp"
#include "platform/installed_permissions.hpp"
#include "api/state_policy.hpp"
#include "private_state/service_permissions.hpp"
#include "platform/service_control.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::path_text_lossy;

namespace fs = std::filesystem;

namespace {

// On a value that is not an object, find returns end() and the message would speak of a missing
// field, so callers test for an object first.
std::expected<std::string, std::string> required_text(const nlohmann::json& value, const char* key,
                                                      const char* record) {
  auto it = value.find(key);
  if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key +
                           "` in " + record);
  }
  return it->get<std::string>();
}

}  // namespace

// The JSON library keeps one of two equal keys without complaint, so repeats have to be caught
// during parsing. `open` holds one key set for each object being read: {"a":{"x":1},"x":2} passes,
// {"a":1,"a":2} reports "a". `repeated` is written only when the result is true.
bool has_repeated_key(std::string_view text, std::string& repeated) {
  bool found = false;
  std::vector<std::set<std::string>> open;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end && !open.empty()) open.pop_back();
    // The key is inserted before `found` is tested, and that test keeps the first repeat as the
    // one reported.
    if (event == Event::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second && !found) {
      found = true;
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  // Passing false turns a syntax error into a discarded value instead of an exception. Broken text
  // is left for the caller's own parse to report.
  [[maybe_unused]] auto parsed = nlohmann::json::parse(text, watch, false);
  return found;
}

namespace {

// A rename survives a crash only once the directory holding the name has been synced.
core::Status sync_path_dir(const fs::path& path) {
  const int rc = platform::sync_dir(path.parent_path());
  if (rc == 0) return {};
  return fail(Error(ErrorKind::Io)
                  .with_message("failed to replace installed service file")
                  .with_path(path)
                  .with_io_source(rc));
}

// `ok` is cleared on bad text but not set on good text, so one flag can gather several calls and
// must start as true. The result means nothing once it is cleared: "" gives 0, which is root's id,
// and "12x" gives 12.
uid_t uid_of_text(const std::string& sid, bool& ok) {
  std::uint32_t value = 0;
  auto [at, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), value);
  if (sid.empty() || ec != std::errc() || at != sid.data() + sid.size()) ok = false;
  return static_cast<uid_t>(value);
}

// Text that is not a number becomes an absent id here, not an error.
std::optional<uid_t> parse_ok_uid(const std::string& sid) {
  bool ok = true;
  auto uid = uid_of_text(sid, ok);
  return ok ? std::optional<uid_t>(uid) : std::nullopt;
}

// An absent id is allowed and leaves `ok` alone; just text that is present and malformed clears
// it.
std::optional<uid_t> uid_of(const std::optional<std::string>& sid, bool& ok) {
  if (!sid) return std::nullopt;
  return uid_of_text(*sid, ok);
}

Error service_state_error(const fs::path& path, int code) {
  return Error(ErrorKind::Io).with_message("failed to access service state").with_path(path).with_io_source(code);
}

}  // namespace

core::Status apply_installation_permissions(const fs::path& path, const std::optional<std::string>& owner_sid,
                                      const std::optional<std::string>& service_sid) {
  bool ok = true;
  auto owner = uid_of(owner_sid, ok);
  auto service = uid_of(service_sid, ok);
  // Both ids are judged before the path is touched, so a bad one changes nothing.
  if (!ok) return fail(service_state_error(path, EINVAL));
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
  // blocking the open. The permissions are then set through the descriptor, so they reach the
  // object that was opened even if the path changes meanwhile.
  auto object = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!object) return fail(service_state_error(path, object.error()));
  if (int rc = platform::apply_installation_acl(object->fd(), owner, service); rc != 0) {
    return fail(service_state_error(path, rc));
  }
  return {};
}

// A new directory starts with mode 0700, closed to other accounts until the permissions are
// applied. An existing one must pass verification before its permissions are touched. Both end in
// the same call, so repeating this on a good directory is fine.
core::Status ensure_installation_directory(const fs::path& path, const std::optional<std::string>& owner_sid,
                                     const std::optional<std::string>& service_sid) {
  if (!platform::path_entry_exists(path)) {
    if (int rc = platform::make_dir(path, 0700); rc != 0) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to create installation directory")
                      .with_path(path)
                      .with_io_source(rc));
    }
  } else if (auto checked = private_state::verify_installed_state(path); !checked) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(path)
                    .with_io_source(api::io_cause(checked.error())));
  }
  return apply_installation_permissions(path, owner_sid, service_sid);
}

// The ordered type keeps the keys in the order written here. setup_from_json requires the same
// keys, so a new field belongs in both, and records already on disk will not have it.
nlohmann::ordered_json setup_json(const Setup& setup) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pool_dir"] = path_text_lossy(setup.pool_dir);
  out["program"] = path_text_lossy(setup.program);
  out["account"] = setup.account;
  out["home"] = path_text_lossy(setup.home);
  out["run"] = serve_config::serve_run_args_to_json(setup.run);
  return out;
}

nlohmann::ordered_json installed_json(const Installed& installed) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["setup"] = setup_json(installed.setup);
  out["owner"] = installed.owner;
  out["service_sid"] = installed.service_sid;
  return out;
}

namespace {

// The parser's failure text on failure.
std::expected<Setup, std::string> setup_from_json(const nlohmann::json& value) {
  // Fields are taken in a fixed order and the first failure is returned. Unknown keys at this
  // level are ignored.
  if (!value.is_object()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct Setup");
  }
  Setup setup;
  auto pool_dir = required_text(value, "pool_dir", "struct Setup");
  if (!pool_dir) return std::unexpected(pool_dir.error());
  setup.pool_dir = *pool_dir;
  auto program = required_text(value, "program", "struct Setup");
  if (!program) return std::unexpected(program.error());
  setup.program = *program;
  auto account = required_text(value, "account", "struct Setup");
  if (!account) return std::unexpected(account.error());
  setup.account = *account;
  auto home = required_text(value, "home", "struct Setup");
  if (!home) return std::unexpected(home.error());
  setup.home = *home;
  auto run = value.find("run");
  if (run == value.end()) return std::unexpected(std::string("missing field `run`"));
  auto args = serve_config::serve_run_args_from_json(*run);
  if (!args) return std::unexpected(args.error());
  setup.run = std::move(*args);
  return setup;
}

// A fault in the nested setup is reported before a missing owner. The two ids are only required to
// be strings here; find_installed_service_for checks that they are numbers.
std::expected<Installed, std::string> installed_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct Installed");
  }
  Installed installed;
  auto setup = value.find("setup");
  if (setup == value.end()) return std::unexpected(std::string("missing field `setup`"));
  auto parsed = setup_from_json(*setup);
  if (!parsed) return std::unexpected(parsed.error());
  installed.setup = std::move(*parsed);
  auto owner = required_text(value, "owner", "struct Installed");
  if (!owner) return std::unexpected(owner.error());
  installed.owner = *owner;
  auto sid = required_text(value, "service_sid", "struct Installed");
  if (!sid) return std::unexpected(sid.error());
  installed.service_sid = *sid;
  return installed;
}

}  // namespace

std::expected<Installed, std::string> parse_installed(std::string_view text) {
  std::string repeated;
  // This must come before the plain parse, which would quietly settle on one of two "owner"
  // values.
  if (has_repeated_key(text, repeated)) return std::unexpected("duplicate field `" + repeated + "`");
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // The parse without exceptions gives no position, so the text is the same for each syntax error.
  if (value.is_discarded()) return std::unexpected(std::string("expected value at line 1 column 1"));
  return installed_from_json(value);
}

core::Status write_installed_record(const Installed& installed) {
  auto target = installed_setup_path(path_text_lossy(installed.setup.pool_dir));
  if (!target) return fail(std::move(target.error()));
  // Staging beside the target keeps the rename within one directory, where it replaces the old
  // record in a single step.
  const fs::path staging = target->parent_path() / "setup.new.json";
  std::string text;
  // Encoding can throw, so it is done before the staging file is opened and a failure leaves the
  // disk untouched.
  try {
    text = core::dump_json(installed_json(installed));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(ErrorKind::Usage).with_message("failed to encode service setup").with_json_source(e.what()));
  }
  // O_TRUNC reuses a staging file left by an interrupted write. Mode 0600 takes effect only when
  // the file is created.
  auto file = platform::open_file(staging, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to stage service setup").with_path(staging).with_io_source(file.error()));
  }
  auto save_error = [&](int code) {
    return fail(Error(ErrorKind::Io).with_message("failed to save service setup").with_path(staging).with_io_source(code));
  };
  if (int rc = platform::write_all(file->fd(), text); rc != 0) return save_error(rc);
  // Synced before the rename, or a crash could leave the record's name on a file whose contents
  // were lost.
  if (int rc = platform::sync_file(file->fd()); rc != 0) return save_error(rc);
  // Applied to the staged file, so the record does not appear under its final name with the wrong
  // access.
  if (int rc = platform::apply_installation_acl(file->fd(), parse_ok_uid(installed.owner), parse_ok_uid(installed.service_sid));
      rc != 0) {
    return fail(service_state_error(staging, rc));
  }
  file->close();
  return replace_installed_file(staging, *target);
}

namespace {

// `message` covers the rename alone; a failed sync has its own text.
core::Status move_installed(const fs::path& source, const fs::path& target, std::string_view message) {
  if (int rc = platform::rename_path(source, target); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message(message).with_path(target).with_io_source(rc));
  }
  // An error from here comes after the rename has taken effect, so it does not mean that the old
  // target is still in place.
  return sync_path_dir(target);
}

}  // namespace

core::Status replace_installed_file(const fs::path& source, const fs::path& target) {
  return move_installed(source, target, "failed to replace installed service file");
}

// The rename changes what the name refers to, so a process still running the old program keeps its
// file.
core::Status replace_installed_executable(const fs::path& source, const fs::path& target) {
  return move_installed(source, target, "failed to replace installed service executable");
}

// The flag for exits with an error is set only when enabling, and before the actions. Disabling
// changes the actions and leaves the flag as it was. If the second call fails while enabling, the
// flag stays set.
core::Status set_crash_recovery(const std::string& service_name, bool enabled) {
  if (enabled) {
    if (auto flag = platform::set_service_failure_on_error_exit(service_name, true); !flag) {
      return fail(service_os_error("failed to configure service crash recovery", flag.error()));
    }
  }
  if (auto actions = platform::set_service_failure_actions(service_name, enabled); !actions) {
    return fail(service_os_error("failed to configure service crash recovery", actions.error()));
  }
  return {};
}

}  // namespace tarnwick::service
