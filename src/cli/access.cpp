// The `access` driver: the refusal of UDP addresses, then the branch of
// each subcommand.
#include "cli/access.hpp"

#include "cli/access_support.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/pool_ref.hpp"
#include "cli/overload.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Result;
using core::Status;
using core::fail;
using core::format_rfc3339_utc;

namespace {

// UDP addresses are refused before anything else, on the exact lower-case
// scheme; other spellings fail the server address rules later.
Status refuse_udp_server(std::string_view url) {
  if (!url.starts_with("udp://")) return {};
  return fail(udp_ref_unsupported_error());
}

}  // namespace

// For "abc \r\n" the loop takes "\n", then "\r", and stops at the space, giving "abc ".
std::string strip_key_line(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Trailing slashes are dropped before "/mcp" is added, so "host//" becomes "host/mcp" and not
// "host///mcp".
std::pair<std::string, std::string> mcp_setup_commands(std::string_view destination) {
  std::string address(destination);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/mcp";
  // Single quotes for a POSIX shell: a quote inside closes, escapes and reopens.
  std::string quoted = "'";
  // For example, it's comes out as 'it'\''s', which the shell reads back as it's.
  for (char c : address) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return {"claude mcp add --scope user --transport http tarnwick " + quoted,
          "codex mcp add tarnwick --url " + quoted + " --oauth-client-registration dcr --oauth-resource " + quoted};
}

std::string format_unix_time(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -377'705'116'800;  // year -9999
  constexpr std::int64_t kEnd = 253'402'300'800;     // year 10000
  // The last second inside the range is 253402300799, the end of year 9999; the next one is
  // printed as a plain number. A time the formatter itself refuses also falls through to the
  // number.
  if (seconds >= kFirst && seconds < kEnd) {
    if (auto text = format_rfc3339_utc(seconds, 0, false)) return *text;
  }
  return std::to_string(seconds);
}

Result<int> run_access_command(AccessCommand command, const CliContext& context) {
  // Stays null for the subcommands without an address. The UDP check comes before the dispatch, so
  // `connect` refuses such an address before it asks for the key.
  const std::string* url = nullptr;
  if (auto* c = std::get_if<access_args::Connect>(&command)) url = &c->url;
  if (auto* c = std::get_if<access_args::Status>(&command)) url = &c->url;
  if (auto* c = std::get_if<access_args::Disconnect>(&command)) url = &c->url;
  if (url != nullptr) {
    if (auto refused = refuse_udp_server(*url); !refused) return fail(std::move(refused.error()));
  }
  // There is no catch-all branch, so a new alternative in AccessCommand does not compile until it
  // is handled here.
  return std::visit(Overload{[&](access_args::Invite& c) { return run_access_invite(c, context); },
                             [&](access_args::Connect& c) { return run_access_connect(c, context); },
                             [&](access_args::Status& c) { return run_access_status(c, context); },
                             [&](access_args::Disconnect& c) { return run_access_disconnect(c, context); },
                             [&](access_args::Untrust& c) { return run_access_untrust(c, context); },
                             [&](access_args::Keys&) { return run_access_keys(context); },
                             [&](access_args::List&) { return run_access_list(context); },
                             [&](access_args::Revoke& c) { return run_access_revoke(c, context); }},
                    command);
}

}  // namespace tarnwick::cli
