/*
 * Turns a server's TLS identity into JSON and back, and builds the paths of the files it names.
 * The Record specialisation tells the generic record reader which members exist and how to read
 * each; read_identity runs that reader over bytes, and read_identity_state hands read_identity to
 * the state file reader as its parser. Reading does not check the file names, so a name from a
 * record has to pass through join_identity_file before it is used as a path.
 */
#include "api/identity_record.hpp"

#include <array>

#include "api/json_record.hpp"
#include "api/state_reader.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

template <>
struct Record<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr bool deny_unknown = false;
  // A member's position here is the index read_member switches on and its place in the array form,
  // so the table, the switch and encode_identity have to change together.
  static constexpr std::array<MemberSpec, 6> members{{{"cert_file", Presence::Required},
                                                      {"key_file", Presence::Required},
                                                      {"front_cert_file", Presence::Optional},
                                                      {"generated", Presence::Required},
                                                      {"browser_leaf_v1", Presence::Default},
                                                      {"shared_address", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, Identity& out) {
    switch (m) {
      case 0:
        return read_string(ctx, n, out.cert_file);
      case 1:
        return read_string(ctx, n, out.key_file);
      case 2:
        return read_optional(ctx, n, out.front_cert_file, read_string);
      case 3:
        return read_bool(ctx, n, out.generated);
      case 4:
        return read_bool(ctx, n, out.browser_leaf_v1);
      default:
        return read_optional(ctx, n, out.shared_address, read_string);
    }
  }
};

namespace {

bool valid_identity_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // With neither slash nor colon allowed, the name cannot be an absolute path, which operator/
    // would take in place of the state directory.
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json encode_identity(const Identity& identity) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cert_file"] = identity.cert_file;
  out["key_file"] = identity.key_file;
  out["front_cert_file"] = text(identity.front_cert_file);
  out["generated"] = identity.generated;
  out["browser_leaf_v1"] = identity.browser_leaf_v1;
  out["shared_address"] = text(identity.shared_address);
  return out;
}

std::expected<Identity, std::string> read_identity(std::string_view bytes) {
  // The JSON reader would skip a byte order mark; a JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("byte order mark before the document" + Source{bytes, true}.at(0));
  }
  auto identity = record_from_text<Identity>(bytes);
  // Only the message is passed on; the error's member path and syntax flag are dropped here.
  if (!identity) return std::unexpected(std::move(identity.error().message));
  return std::move(*identity);
}

Result<Identity> read_identity_state(const std::filesystem::path& path) {
  return read_state_record<Identity>(path, read_identity);
}

Result<std::filesystem::path> join_identity_file(const std::filesystem::path& state_dir, std::string_view name) {
  if (!valid_identity_name(name)) {
    return fail(Error(ErrorKind::Corrupt).with_message("invalid server identity file name"));
  }
  return state_dir / name;
}

}  // namespace tarnwick::api
