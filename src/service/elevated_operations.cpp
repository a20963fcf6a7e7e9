/*
 * Passes one service operation to an elevated run of this program and brings its failure back. In
 * the command's process, run_service_operation_elevated sends the Request as a single encoded
 * argument and waits; in the elevated process, run_elevated_helper decodes it, runs the operation
 * and writes the outcome to a result file. Both sides work out that file's path from the request
 * through service_result_path, so the request must carry a result name of the kind
 * build_service_request draws. The exit code decides success, and the file only explains a
 * failure. When the command already runs as administrator, none of this is used and the operation
 * runs directly.
 */
#include "service/elevated_operations.hpp"
#include "core/json_dump.hpp"

#include <cstdio>
#include <vector>

#include "api/state_policy.hpp"
#include "core/base64url.hpp"
#include "core/digest.hpp"
#include "core/pool.hpp"
#include "core/utf8.hpp"
#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"
#include "server_state/server_state.hpp"
#include "service/installed_records.hpp"
#include "service/privileged_operation.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace fs = std::filesystem;

namespace {

// Two digits for each random byte: build_service_request draws 32 / 2 = 16 bytes, and
// is_result_name demands the full 32 digits.
constexpr std::size_t kResultDigits = 32;

Error request_cause_error(ErrorKind kind, std::string_view message, core::CauseType type, std::string text) {
  return Error(kind).with_message(message).with_source(std::make_shared<const core::TextCause>(type, std::move(text)));
}

std::expected<std::string, std::string> request_text_field(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) {
    return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key + "`");
  }
  return it->get<std::string>();
}

// A missing flag counts as false, while a null or any other value that is not a boolean is an
// error.
std::expected<bool, std::string> request_flag_field(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return false;
  if (!it->is_boolean()) {
    return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a boolean for `" + key + "`");
  }
  return it->get<bool>();
}

// With a fixed length and hex digits alone, the name can hold no slash or dot, so the path built
// from it stays inside the results directory.
bool is_result_name(std::string_view text) {
  if (text.size() != kResultDigits) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

void warn_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The home that receives the result must be a real directory of the
// approving account: root creates the result's directories in it.
core::Status check_result_home_dir(const fs::path& home) {
  auto object = platform::open_pinned_object(home);
  if (!object) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(home)
                    .with_io_source(api::io_cause(object.error())));
  }
  // The owner is compared with the account the process acts for, which run_elevated_helper has set
  // by the time it calls this.
  if (object->info.kind != platform::ObjectKind::Directory || object->info.owner != platform::current_user_id()) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(home)
                    .with_io_source(std::make_shared<const core::IoCause>(EACCES, "home directory belongs to another user")));
  }
  return {};
}

}  // namespace

Result<std::string> encode_service_request(const Request& request) {
  for (const fs::path* path : {&request.pool_dir, &request.home, &request.source}) {
    // Checked up front so that a path that cannot be put into JSON fails as a usage error with a
    // clear cause. Other texts, such as the owner, are left to the exception handler below.
    if (!core::is_valid_utf8(path->native())) {
      return fail(request_cause_error(ErrorKind::Usage, "failed to encode service request", core::CauseType::Json,
                                   "path is not valid UTF-8"));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = request.action;
  out["pool_dir"] = request.pool_dir.string();
  out["owner"] = request.owner;
  out["home"] = request.home.string();
  out["source"] = request.source.string();
  out["options"] = serve_config::serve_run_args_to_json(request.options);
  out["no_udp"] = request.no_udp;
  out["no_udp_follow"] = request.no_udp_follow;
  out["result"] = request.result;
  try {
    std::string text;
    text.reserve(128);
    text = core::dump_json(out);
    return text;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(ErrorKind::Usage).with_message("failed to encode service request").with_json_source(e.what()));
  }
}

std::expected<Request, std::string> parse_service_request(std::string_view text) {
  std::string repeated;
  // Has to look at the raw text: once parsed, an object holds one value for each key, and the
  // repetition could no longer be seen.
  if (has_repeated_key(text, repeated)) return std::unexpected("duplicate field `" + repeated + "`");
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("expected value at line 1 column 1"));
  if (!value.is_object()) return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct Request");
  Request request;
  // Returns the problem, or nothing once the text is stored; the result is therefore true in a
  // condition when the field is bad.
  auto take = [&](const char* key, auto& into) -> std::optional<std::string> {
    auto field = request_text_field(value, key);
    if (!field) return field.error();
    into = *field;
    return std::nullopt;
  };
  std::string pool_dir, home, source;
  // The paths are read into plain strings first because the table needs one pointer type. Its
  // order decides which problem is reported: an empty object gives the missing `action`.
  for (auto [key, into] : {std::pair<const char*, std::string*>{"action", &request.action}, {"pool_dir", &pool_dir},
                           {"owner", &request.owner}, {"home", &home}, {"source", &source}}) {
    if (auto problem = take(key, *into)) return std::unexpected(*problem);
  }
  request.pool_dir = pool_dir;
  request.home = home;
  request.source = source;
  auto options = value.find("options");
  if (options == value.end()) return std::unexpected(std::string("missing field `options`"));
  auto args = serve_config::serve_run_args_from_json(*options);
  if (!args) return std::unexpected(args.error());
  request.options = std::move(*args);
  auto no_udp = request_flag_field(value, "no_udp");
  if (!no_udp) return std::unexpected(no_udp.error());
  request.no_udp = *no_udp;
  auto no_udp_follow = request_flag_field(value, "no_udp_follow");
  if (!no_udp_follow) return std::unexpected(no_udp_follow.error());
  request.no_udp_follow = *no_udp_follow;
  // Only the type is checked here; the form of the name is checked by service_result_path, which
  // has to be called before the name is used in a path.
  if (auto problem = take("result", request.result)) return std::unexpected(*problem);
  return request;
}

Result<Request> build_service_request(const fs::path& pool_dir, std::string_view action,
                                      const serve_config::ServeRunArgs& options, bool no_udp, bool no_udp_follow) {
  Request request;
  request.action = std::string(action);
  // The request carries the resolved path, so it names the same directory in the elevated process
  // whatever its working directory is.
  auto canonical = platform::real_path(pool_dir);
  if (!canonical) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to resolve pool directory")
                    .with_path(pool_dir)
                    .with_io_source(canonical.error())
                    .with_hint("Check the --dir value: the pool directory must exist."));
  }
  request.pool_dir = *canonical;
  std::array<std::uint8_t, kResultDigits / 2> random{};
  if (int rc = platform::fill_random(random); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to draw random bytes").with_io_source(rc));
  }
  request.result = core::hex_lower(random);
  auto owner = current_user_sid_string();
  if (!owner) return fail(std::move(owner.error()));
  request.owner = *owner;
  // This must be the home that user_profile_dir gives in both processes, since service_result_path
  // compares the two on each side.
  auto home = user_profile_dir();
  if (!home) return fail(std::move(home.error()));
  request.home = *home;
  auto source = platform::running_program_path();
  if (!source) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to find Tarnwick").with_path(pool_dir).with_io_source(source.error()));
  }
  request.source = *source;
  request.options = options;
  request.no_udp = no_udp;
  request.no_udp_follow = no_udp_follow;
  return request;
}

Result<fs::path> service_result_path(const Request& request) {
  auto home = user_profile_dir();
  if (!home) return fail(std::move(home.error()));
  // The helper receives the request as an argument, so the home in it is accepted only when it
  // equals the home looked up here. Otherwise the result could be written under a directory of the
  // request's choosing.
  if (request.home != *home || !is_result_name(request.result)) {
    return fail(ErrorKind::Usage, "invalid service operation result path");
  }
  return request.home / ".tarnwick/service-results" / (request.result + ".json");
}

namespace {

// The result: JSON null, or the whole failure (kind, message, path,
// sequence, offset, hint and the texts of its causes), so that the command
// reports it as it would have in its own process.
nlohmann::ordered_json service_result_value(const Error& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Texts that name paths need not be UTF-8; the file must be.
  out["kind"] = core::error_kind_name(error.kind());
  // Absent parts are left out and not written as null; read_service_result leaves a part unset
  // when its key is missing.
  if (error.message()) out["message"] = core::lossy_utf8(*error.message());
  if (error.path()) out["path"] = core::path_text_lossy(*error.path());
  if (error.seq()) out["seq"] = *error.seq();
  if (error.offset()) out["offset"] = *error.offset();
  if (error.hint()) out["hint"] = core::lossy_utf8(*error.hint());
  nlohmann::ordered_json causes = nlohmann::ordered_json::array();
  for (const auto& text : error.cause_texts()) causes.push_back(core::lossy_utf8(text));
  out["causes"] = std::move(causes);
  return out;
}

// A success is written too, as null, which the reader treats like a missing file: there is no
// failure to report.
core::Status write_service_result(const fs::path& path, const std::optional<Error>& failure) {
  nlohmann::ordered_json value = failure ? service_result_value(*failure) : nlohmann::ordered_json(nullptr);
  return server_state::write_state_file(path, value);
}

// A value of the wrong type counts as missing, so a damaged optional part is dropped without
// losing the rest of the failure.
std::optional<std::string> result_text(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The failure a result file holds; nothing for null, a missing file or
// anything unreadable. A bare text is a message of kind Usage.
std::optional<Error> read_service_result(const fs::path& path) {
  auto bytes = platform::read_private_file(path, std::nullopt);
  if (!bytes) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_string()) return Error(ErrorKind::Usage).with_message(value.get<std::string>());
  if (!value.is_object()) return std::nullopt;
  auto kind_name = result_text(value, "kind");
  auto kind = kind_name ? core::error_kind_from_name(*kind_name) : std::nullopt;
  // The kind is the one required part. Without a known one the whole result is given up, and the
  // caller falls back to its general message.
  if (!kind) return std::nullopt;
  Error error(*kind);
  if (auto message = result_text(value, "message")) error.set_message(*message);
  if (auto hint = result_text(value, "hint")) error.set_hint(*hint);
  if (auto where = result_text(value, "path")) error.set_path(*where);
  for (const char* key : {"seq", "offset"}) {
    auto it = value.find(key);
    // A negative, fractional or non-numeric value is skipped, and the error simply goes without
    // that position.
    if (it == value.end() || !it->is_number_unsigned()) continue;
    const auto number = it->get<std::uint64_t>();
    error = key == std::string_view("seq") ? std::move(error).with_seq(number) : std::move(error).with_offset(number);
  }
  std::shared_ptr<const core::Cause> chain;
  auto causes = value.find("causes");
  if (causes != value.end() && causes->is_array()) {
    // Each cause points to the one after it, so the chain is built from the end. For ["a", "b"],
    // "b" is made first with nothing behind it, then "a" pointing to "b", and "a" becomes the
    // error's source.
    for (auto it = causes->rbegin(); it != causes->rend(); ++it) {
      if (!it->is_string()) return std::nullopt;
      chain = std::make_shared<const core::TextCause>(core::CauseType::Other, it->get<std::string>(), chain);
    }
  }
  if (chain) error = std::move(error).with_source(chain);
  return error;
}

}  // namespace

// The request has to be complete, as build_service_request returns it. Encoding, program lookup
// and result path all come before the elevation, so a request that cannot work fails without
// asking for approval.
core::Status run_service_operation_elevated(const Request& request) {
  if (platform::is_administrator()) return run_privileged_service_operation(request);
  auto json = encode_service_request(request);
  if (!json) return fail(std::move(json.error()));
  // Base64url has no quotes, spaces or slashes, so the JSON travels as one plain argument.
  const std::string encoded =
      core::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
  auto program = platform::running_program_path();
  if (!program) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to find Tarnwick")
                    .with_path(request.source)
                    .with_io_source(program.error()));
  }
  auto path = service_result_path(request);
  if (!path) return fail(std::move(path.error()));
  auto ended = platform::run_elevated(*program, {std::string(kAdminModeWord), encoded});
  if (!ended) {
    return fail(Error(ErrorKind::Io)
                    .with_message("administrator approval did not complete")
                    .with_io_source(ended.error()));
  }
  // Read and removed before the exit code is looked at, so the file does not stay behind after a
  // success either.
  std::optional<Error> failure = read_service_result(*path);
  // ENOENT is expected when the helper stopped before it wrote a result. Another failure to remove
  // the file is only a warning, because the operation's outcome is already settled.
  if (int rc = platform::remove_file(*path); rc != 0 && rc != ENOENT) {
    warn_line("could not remove service operation details at " + path->string() + ": " + platform::system_error_text(rc));
  }
  // An end by signal is a failure whatever the code says. With exit code 0, anything found in the
  // file is ignored.
  if (!ended->signal && ended->code == 0) return {};
  // No result: the helper (or the elevator before it) said why on standard
  // error.
  if (!failure) return fail(ErrorKind::Usage, "service operation failed");
  return fail(std::move(*failure));
}

// The first argument must be the encoded request itself, without the mode word that precedes it on
// the command line. The return value is the process's exit code; refusals before the operation
// starts go to standard error, as there is no result file yet.
int run_elevated_helper(const std::vector<std::string>& args) {
  auto failed = [](const Error& error) {
    warn_line(error.display());
    return 1;
  };
  // Comes first because the home and owner checks below are meant for the approving account, not
  // for the elevated one.
  if (auto approver = platform::elevating_account()) platform::act_for_account(*approver);
  if (args.empty() || !core::is_valid_utf8(args.front())) {
    return failed(Error(ErrorKind::Usage).with_message("missing service request"));
  }
  auto bytes = core::base64url_decode(args.front());
  if (!bytes) {
    return failed(request_cause_error(ErrorKind::Usage, "invalid service request", core::CauseType::Base64,
                                   "invalid base64url text"));
  }
  auto request = parse_service_request(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!request) return failed(Error(ErrorKind::Usage).with_message("invalid service request").with_json_source(request.error()));
  // Must run before HOME is set from the request: a home lookup that reads HOME would otherwise
  // compare the request's value with itself.
  auto path = service_result_path(*request);
  if (!path) return failed(path.error());
  // What reads the approving account's home (its registry of running
  // servers, say) finds the home it was checked to be.
  platform::set_env_var("HOME", request->home.string());
  if (auto home = check_result_home_dir(request->home); !home) return failed(home.error());
  // Made before the operation runs, so a directory that cannot be created stops the helper while
  // nothing has been changed yet. The pins are held until the helper returns, across both the
  // operation and the writing of the result.
  auto dir = server_state::create_server_state_dir(path->parent_path());
  if (!dir) return failed(dir.error());
  auto outcome = run_privileged_service_operation(*request);
  std::optional<Error> failure;
  if (!outcome) failure = outcome.error();
  // A result that cannot be written does not change the outcome. A successful operation still
  // returns 0 after the warning, and a failed one is printed here because the caller will find no
  // file to report it from.
  if (auto written = write_service_result(*path, failure); !written) {
    warn_line("could not write service operation details: " + written.error().display());
    if (failure) return failed(*failure);
  }
  // The caller reports a failure the result holds, as it would its own.
  return failure ? 1 : 0;
}

}  // namespace tarnwick::service
