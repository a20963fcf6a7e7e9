// The key subcommands: they ask the running server of the selected pool
// directory, over its loopback listener, to issue, list or revoke keys,
// after making sure that this very server owns the directory and runs as
// this user.
#include <algorithm>
#include <cstring>
#include "core/json_dump.hpp"

#include <boost/asio/ip/address.hpp>

#include "api/http_client.hpp"
#include "api/json_record.hpp"
#include "api/local_server.hpp"
#include "api/remote_client.hpp"
#include "api/remote_errors.hpp"
#include "api/socket_address.hpp"
#include "api/state_policy.hpp"
#include "api/url.hpp"
#include "cli/context.hpp"
#include "cli/access.hpp"
#include "cli/access_support.hpp"
#include "cli/output.hpp"
#include "cli/output_support.hpp"
#include "core/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/socket_owner.hpp"

namespace tarnwick::cli {
using api::RemoteError;

namespace {

// Each command here makes two exchanges: checked_local_server first asks for the server's status
// and compares the directory it reports with the selected one, and only after a match does a
// second connection carry the real request. Both go through local_exchange, which checks who owns
// the server's end before sending. Typed replies are decoded by the Record specialisations, while
// the key list stays a JSON tree. Failures travel up as error results, whether no reply came, the
// status was 400 or more, or the body could not be read. The run functions turn the outcome into a
// structured report or plain text.
struct LocalAccessStatus {
  std::string pool_dir;
  // Empty when the server sends no identity; status_pool_dir_identity then works from pool_dir
  // instead.
  std::optional<std::string> pool_dir_identity;
};

struct InviteReply {
  std::string access_key;
};

// The server's error envelope, read more strictly than api's reader: an
// unknown kind or malformed causes send the reply to the status fallback.
struct AdminErrorDetails {
  // Filled member by member while the envelope is read; local_reply_error moves it into the final
  // error once the whole envelope has been accepted.
  RemoteError remote;
  std::vector<std::string> causes;
};

struct AdminErrorEnvelope {
  AdminErrorDetails error;
};

}  // namespace
}  // namespace tarnwick::cli

namespace tarnwick::api {
using core::error_kind_from_name;

template <>
struct Record<cli::LocalAccessStatus> {
  static constexpr std::string_view name = "LocalAccessStatus";
  // A member that is not listed below does not make the reply invalid, so a server may report more
  // than this client reads.
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{
      {{"pool_dir", Presence::Required}, {"pool_dir_identity", Presence::OptionalDefault}}};
  // m is the position in members, so the order of that list and the tests here must change
  // together: 0 is pool_dir, and what is left is pool_dir_identity.
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, cli::LocalAccessStatus& out) {
    if (m == 0) return read_string(ctx, n, out.pool_dir);
    return read_optional(ctx, n, out.pool_dir_identity, read_identity);
  }
  // The identity's text, or its bytes one by one (a path need not be UTF-8).
  static Step read_identity(const Ctx& ctx, const Node& n, std::string& out) {
    // Anything but an array goes to read_string, which also produces the error for a wrong type.
    if (n.type != Node::Type::Array) return read_string(ctx, n, out);
    // Bytes are appended below, so old content has to go first. The array [47, 116, 109, 112]
    // gives "/tmp", an empty array gives an empty string, and an element of 256 fails the whole
    // read.
    out.clear();
    for (const Node& item : n.items) {
      if (item.type != Node::Type::Unsigned || item.unsigned_value > 255) return invalid_type(ctx, item, "a byte");
      out.push_back(static_cast<char>(item.unsigned_value));
    }
    return {};
  }
};

template <>
struct Record<cli::InviteReply> {
  static constexpr std::string_view name = "InviteReply";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"access_key", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, cli::InviteReply& out) {
    return read_string(ctx, n, out.access_key);
  }
};

template <>
struct Record<cli::AdminErrorDetails> {
  static constexpr std::string_view name = "AdminErrorDetails";
  static constexpr bool deny_unknown = false;
  // Only kind must be present, so {"error":{"kind":...}} with a known kind is already a full
  // envelope. The positions in this list are the case numbers in read_member; a member inserted in
  // the middle shifts the cases after it.
  static constexpr std::array<MemberSpec, 7> members{{{"kind", Presence::Required},
                                                      {"message", Presence::OptionalDefault},
                                                      {"hint", Presence::OptionalDefault},
                                                      {"path", Presence::OptionalDefault},
                                                      {"seq", Presence::OptionalDefault},
                                                      {"offset", Presence::OptionalDefault},
                                                      {"causes", Presence::Default}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, cli::AdminErrorDetails& out) {
    switch (m) {
      case 0:
        if (auto r = read_string(ctx, n, out.remote.kind); !r) return r;
        // The kind is checked while reading, so an unknown one fails the record as a whole and
        // local_reply_error falls back to the HTTP status, dropping the message and hint that came
        // with it.
        if (!error_kind_from_name(out.remote.kind)) {
          return wire_fail(ctx, n.end, "unknown error kind " + out.remote.kind);
        }
        return {};
      case 1:
        return read_optional(ctx, n, out.remote.message, read_string);
      case 2:
        return read_optional(ctx, n, out.remote.hint, read_string);
      case 3:
        return read_optional(ctx, n, out.remote.path, read_string);
      case 4:
        return read_optional(ctx, n, out.remote.seq, read_u64);
      case 5:
        return read_optional(ctx, n, out.remote.offset, read_u64);
      // Position 6, causes, is the one left over here.
      default:
        return read_string_list(ctx, n, out.causes);
    }
  }
};

template <>
struct Record<cli::AdminErrorEnvelope> {
  static constexpr std::string_view name = "AdminErrorEnvelope";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"error", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, cli::AdminErrorEnvelope& out) {
    return read_record(ctx, n, out.error);
  }
};

}  // namespace tarnwick::api

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::escape_control_chars;
using core::fail;
using core::is_valid_utf8;

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kStartServerHint = "Start `tarnwick serve` for this directory and retry.";
// Applies to each exchange separately. A command makes two of them, the status check and its own
// request, so it can wait for longer than these 30 seconds in total.
constexpr std::chrono::milliseconds kExchangeLimit{30'000};

// A failed exchange with the local server.
struct ExchangeFailure {
  std::optional<Error> refused;  // the connection failed the owner check: nothing was sent
  std::string transport;         // otherwise: no reply came
};

// The accounts whose server may answer for a pool directory: this user,
// and the account of the directory's installed server when this user
// installed it (its setup.json says so).
std::vector<uid_t> accepted_server_owners(const std::filesystem::path& pool_dir) {
  // This user is accepted unconditionally. If the policy cannot be resolved, is absent or names
  // another owner, the error is not reported and the list simply stays at this one account, which
  // is the stricter outcome.
  std::vector<uid_t> owners{platform::effective_uid()};
  auto policy = api::resolve_private_state_policy(pool_dir / api::kStateDirName);
  if (policy && *policy && (*policy)->owner == platform::effective_uid()) owners.push_back((*policy)->service);
  return owners;
}

// Whether the server end of a loopback connection belongs to an accepted
// account: a server of another user listening on the saved address could
// otherwise fake the directory check and report changes it never made.
std::optional<Error> check_server_owner(const api::ConnectionEnds& ends, const api::SocketAddress& expected,
                                        const std::vector<uid_t>& accepted) {
  // Two separate error codes, because the second make_address call would otherwise overwrite a
  // failure of the first.
  boost::system::error_code bad_remote, bad_local;
  const ip::address remote = ip::make_address(ends.remote_ip, bad_remote);
  const ip::address local = ip::make_address(ends.local_ip, bad_local);
  // The connection must end exactly at the saved address and port. This comes before the owner
  // lookup, so that the lookup is about the listener that was meant and not some other socket.
  if (bad_remote || bad_local || remote != expected.address() || ends.remote_port != expected.port()) {
    return Error(ErrorKind::Permission).with_message("local server connection went to an unexpected address");
  }
  const ip::tcp::endpoint server_end(remote, ends.remote_port);
  const ip::tcp::endpoint client_end(local, ends.local_port);
  // sockaddr_storage has room for both IPv4 and IPv6 addresses. It is zeroed first, and only the
  // size() bytes that the endpoint really uses are copied in.
  sockaddr_storage server{}, client{};
  std::memcpy(&server, server_end.data(), server_end.size());
  std::memcpy(&client, client_end.data(), client_end.size());
  // Both ends are passed because the pair of addresses and ports names this one connection, where
  // the server's address alone could match many. A failed lookup is an error and not a pass:
  // without a known owner nothing is sent.
  auto owner = platform::tcp_peer_owner(server, client);
  if (!owner) {
    return Error(ErrorKind::Io).with_message("could not check who runs the local server").with_io_source(owner.error());
  }
  if (std::find(accepted.begin(), accepted.end(), *owner) == accepted.end()) {
    return Error(ErrorKind::Permission)
        .with_message("local server is run by another user")
        .with_hint("Stop the other user's server on this address, then start `tarnwick serve` for this directory.");
  }
  return std::nullopt;
}

// One exchange on a connection of its own, redirects not followed, no
// proxy, and only to a server run by an accepted account.
std::expected<std::unique_ptr<api::HttpReply>, ExchangeFailure> local_exchange(
    std::string method, const api::SocketAddress& address, const std::vector<uid_t>& accepted, std::string_view route,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
  auto url = api::parse_url("http://" + api::socket_address_text(address) + "/v0/access/" + std::string(route));
  // A URL that cannot be parsed is handed back as refused, since that field carries a complete
  // Error which transport_error passes on unchanged. Nothing has been sent at this point either.
  if (!url) return std::unexpected(ExchangeFailure{std::move(url.error()), {}});
  // Shared between this function and the callback stored in the request, so the verdict can still
  // be read here after the request has been moved into send.
  auto refused = std::make_shared<std::optional<Error>>();
  api::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.deadline = kExchangeLimit;
  // Captures copies of the address and the accepted accounts, so the callback does not depend on
  // the caller's references. Returning false stops the exchange before the request goes out; the
  // reason stays in refused.
  request.before_send = [refused, address, accepted](const api::ConnectionEnds& ends) {
    *refused = check_server_owner(ends, address, accepted);
    return !refused->has_value();
  };
  auto reply = api::HttpAgent::unredirected()->send(std::move(request));
  // Must be looked at before the reply: a refused connection also ends without a usable reply, and
  // the test below would then report a plain transport failure in place of the owner error.
  if (refused->has_value()) return std::unexpected(ExchangeFailure{std::move(**refused), {}});
  if (!reply) return std::unexpected(ExchangeFailure{std::nullopt, std::move(reply.error())});
  return std::move(*reply);
}

// The message and hint describe a lost exchange only. A refusal already has its own text, such as
// the advice to stop another user's server, and goes out without them.
Error transport_error(ExchangeFailure failure, std::string_view message, std::string_view hint) {
  if (failure.refused) return std::move(*failure.refused);
  return Error(ErrorKind::Io).with_message(message).with_hint(hint).with_transport_source(failure.transport);
}

// A body that cannot be read, is over the size limit or is not valid UTF-8 is treated as missing,
// so the caller still gets an error built from the HTTP status.
Error reply_error(api::HttpReply& reply) {
  auto body = reply.read_all(api::kMaxJsonReplyBytes);
  std::optional<std::string> text;
  if (body && is_valid_utf8(*body)) text = std::move(*body);
  return local_reply_error(reply.status(), text);
}

// For replies with a status below 400; callers test that first and send the rest to reply_error.
// Both an unreadable body and a body that does not fit R become Corrupt under the caller's
// message, with the cause attached as source.
template <typename R>
Result<R> read_reply(api::HttpReply& reply, std::string_view message) {
  auto body = reply.read_all(api::kMaxJsonReplyBytes);
  if (!body) {
    return fail(Error(ErrorKind::Corrupt)
                    .with_message(message)
                    .with_transport_source(body.error().over_limit ? "reply is too large" : body.error().text));
  }
  auto record = api::record_from_text<R>(*body);
  if (!record) return fail(Error(ErrorKind::Corrupt).with_message(message).with_json_source(record.error().message));
  return std::move(*record);
}

// Prefers the exact identity. Without it the display path is made canonical on this side, so that
// both sides of the later comparison have the same form.
Result<std::string> status_pool_dir_identity(const LocalAccessStatus& status) {
  if (status.pool_dir_identity) return *status.pool_dir_identity;
  // These three bytes are U+FFFD, the character put in place of bytes that are not valid text. A
  // path containing it may have lost its real bytes, and two different directories could then look
  // the same, so it is not compared at all.
  if (status.pool_dir.find("\xEF\xBF\xBD") != std::string::npos) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("local server cannot identify this pool directory exactly")
                    .with_hint("Restart the server with the current Tarnwick version."));
  }
  return api::canonical_pool_dir(std::filesystem::path(status.pool_dir));
}

// What a passed check leaves for the next request. The owners are kept because that request opens
// a new connection, which local_exchange has to check again against the same accounts.
struct CheckedServer {
  api::SocketAddress address;
  std::string server_fingerprint;
  std::vector<uid_t> owners;
};

Result<CheckedServer> checked_local_server(const std::filesystem::path& pool_dir) {
  // No state directory: no server has ever run here, which says more than
  // the privacy check of a directory that is not there.
  if (!platform::path_entry_exists(pool_dir / api::kStateDirName)) {
    return fail(Error(ErrorKind::NotFound)
                    .with_message("no server runs for pool directory " + display_dir_path(pool_dir))
                    .with_hint("Start `tarnwick serve` for this directory, or pass --dir with the directory a running "
                               "server serves."));
  }
  auto address = api::load_local_listener(pool_dir);
  if (!address) return fail(std::move(address.error()));
  // Read before any contact, so a missing or unreadable fingerprint ends the command without a
  // request. The invite and revoke calls send it in their body, the key list in a header.
  auto fingerprint = api::read_pinned_fingerprint(pool_dir);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  // The address comes from a saved file, so it is tested before the first connection; the key
  // requests must not leave this machine.
  if (!api::is_loopback_ip(address->address()))
    return fail(Error(ErrorKind::Corrupt).with_message("saved local listener is not loopback"));

  std::vector<uid_t> owners = accepted_server_owners(pool_dir);
  auto reply = local_exchange("GET", *address, owners, "status", {}, std::nullopt);
  if (!reply) return fail(transport_error(std::move(reply.error()), "failed to check the selected local server", kStartServerHint));
  if ((*reply)->status() >= 400) return fail(reply_error(**reply));
  auto status = read_reply<LocalAccessStatus>(**reply, "invalid local server status");
  if (!status) return fail(std::move(status.error()));

  // Both paths are compared in canonical form, so a selected directory written as a relative path
  // can still match the one the server reports.
  auto ours = api::canonical_pool_dir(pool_dir);
  if (!ours) return fail(std::move(ours.error()));
  auto theirs = status_pool_dir_identity(*status);
  if (!theirs) return fail(std::move(theirs.error()));
  if (*ours != *theirs)
    return fail(Error(ErrorKind::Permission).with_message("local server does not own the selected pool directory"));
  return CheckedServer{*address, std::move(*fingerprint), std::move(owners)};
}

// Names and ids come from the command line and need not be valid UTF-8, so the dump is asked to
// replace bad text and not to fail on it.
std::string json_body(nlohmann::json body) { return core::dump_json(body, core::JsonDumpErrors::Replace); }

const std::vector<std::pair<std::string, std::string>> kJsonContent{{"content-type", "application/json"}};

// Whole seconds, rounded down: 2,500,000,000 ns gives 2. If the clock cannot be read the result is
// 0, and age_cell then shows an age of zero for the keys.
std::uint64_t now_seconds() {
  auto now = platform::message_clock_now_ns();
  return now ? *now / 1'000'000'000 : 0;
}

// A member that is missing, null, negative or not an integer gives the otherwise text. With now
// 1000 and a stored 940 the age is 60 s, passed on as 60000 ms.
std::string age_cell(const nlohmann::json& key, std::string_view member, std::uint64_t now, std::string_view otherwise) {
  auto it = key.find(member);
  if (it == key.end() || !it->is_number_unsigned()) return std::string(otherwise);
  const std::uint64_t at = it->get<std::uint64_t>();
  // A time later than now, as after a clock change, counts as age 0; the plain unsigned
  // subtraction would wrap to a huge number.
  const std::uint64_t age = now > at ? now - at : 0;
  // Tests before multiplying, since age * 1000 could overflow. Ages above UINT64_MAX / 1000
  // seconds are held at UINT64_MAX.
  const std::uint64_t ms = age > UINT64_MAX / 1000 ? UINT64_MAX : age * 1000;
  return format_age(ms);
}

std::string text_cell(const nlohmann::json& key, std::string_view member) {
  auto it = key.find(member);
  return it != key.end() && it->is_string() ? it->get<std::string>() : "?";
}

}  // namespace

// Falls through to the status in three cases: no body, a body that is not JSON, and an envelope
// that the strict reader rejects. The error kind then comes from the status code alone.
Error local_reply_error(std::uint16_t status, const std::optional<std::string>& body) {
  if (body) {
    if (auto envelope = api::record_from_text<AdminErrorEnvelope>(*body)) {
      return api::error_from_remote(std::move(envelope->error.remote));
    }
  }
  return Error(api::error_kind_for_status(status)).with_message("local server returned HTTP " + std::to_string(status));
}

// Runs the full directory and owner check but sends nothing to route itself; it hands back the URL
// and the pinned fingerprint for the caller to use.
Result<LocalServerEndpoint> check_local_server(const std::filesystem::path& pool_dir, std::string_view route) {
  auto checked = checked_local_server(pool_dir);
  if (!checked) return fail(std::move(checked.error()));
  return LocalServerEndpoint{"http://" + api::socket_address_text(checked->address) + "/v0/access/" + std::string(route),
                             std::move(checked->server_fingerprint)};
}

// The directory check has to succeed before the POST, because a key created by the wrong server
// would open a different pool. The key is returned to the caller and not stored here.
Result<std::string> invite_via_local_server(const std::filesystem::path& pool_dir, std::string_view name) {
  auto server = checked_local_server(pool_dir);
  if (!server) return fail(std::move(server.error()));
  auto body = json_body({{"name", name}, {"server_fingerprint", server->server_fingerprint}});
  auto reply = local_exchange("POST", server->address, server->owners, "invite", kJsonContent, std::move(body));
  constexpr std::string_view kFailed = "failed to create access key through the local server";
  if (!reply) return fail(transport_error(std::move(reply.error()), kFailed, kStartServerHint));
  if ((*reply)->status() >= 400) return fail(reply_error(**reply));
  auto invite = read_reply<InviteReply>(**reply, "invalid access key response from local server");
  if (!invite) return fail(std::move(invite.error()));
  return std::move(invite->access_key);
}

Result<nlohmann::json> list_keys_via_local_server(const std::filesystem::path& pool_dir) {
  auto server = checked_local_server(pool_dir);
  if (!server) return fail(std::move(server.error()));
  // A GET without a body, so the fingerprint travels in a header.
  auto reply = local_exchange("GET", server->address, server->owners, "keys",
                              {{"x-tarnwick-server-fingerprint", server->server_fingerprint}}, std::nullopt);
  constexpr std::string_view kFailed = "failed to list access keys through the local server";
  if (!reply) return fail(transport_error(std::move(reply.error()), kFailed, kStartServerHint));
  if ((*reply)->status() >= 400) return fail(reply_error(**reply));
  constexpr std::string_view kInvalid = "invalid access key list from local server";
  auto body = (*reply)->read_all(api::kMaxJsonReplyBytes);
  if (!body) {
    return fail(Error(ErrorKind::Corrupt)
                    .with_message(kInvalid)
                    .with_transport_source(body.error().over_limit ? "reply is too large" : body.error().text));
  }
  // Parsed as a free tree and not through read_reply, so members this client does not know survive
  // into the JSON and YAML reports. The shape is not checked here; run_access_keys copes with
  // unexpected ones.
  auto tree = api::parse_tree(*body);
  if (!tree) return fail(Error(ErrorKind::Corrupt).with_message(kInvalid).with_json_source(tree.error().message));
  return api::value_from_tree(*tree);
}

// Success means a status below 400; the reply body is not read. The hint for a lost reply differs
// from that of the other calls, because repeating a revoke blindly would hide whether the first
// one took effect.
Status revoke_via_local_server(const std::filesystem::path& pool_dir, std::string_view id) {
  auto server = checked_local_server(pool_dir);
  if (!server) return fail(std::move(server.error()));
  auto body = json_body({{"id", id}, {"server_fingerprint", server->server_fingerprint}});
  auto reply = local_exchange("POST", server->address, server->owners, "revoke", kJsonContent, std::move(body));
  if (!reply) {
    // The request may have reached the server before the reply was lost.
    return fail(transport_error(std::move(reply.error()), "failed to revoke access key through the local server",
                                "Check `tarnwick access keys` before retrying; the result may have been committed."));
  }
  if ((*reply)->status() >= 400) return fail(reply_error(**reply));
  return {};
}

// ---- The three subcommands ---------------------------------------------------

Result<int> run_access_invite(const access_args::Invite& args, const CliContext& context) {
  // One of the two must be set: legacy_name is dereferenced without a test when name is absent.
  const std::string& name = args.name ? *args.name : *args.legacy_name;
  auto key = invite_via_local_server(context.pool_dir, name);
  if (!key) return fail(std::move(key.error()));
  // The new key is printed here once and nowhere else.
  Status written;
  if (is_structured(context.format)) {
    written = emit_report(nlohmann::json{{"access_key", *key}, {"name", name}}, context.format);
  } else {
    // The name is escaped because control characters in it would otherwise act on the terminal.
    // The structured branch passes it unescaped and leaves quoting to the report writer.
    written = write_stdout("Access key for " + escape_control_chars(name) + ": " + *key +
                           "\nUse this key to sign in through the server's web page or approve your MCP client.\n"
                           "For Tarnwick CLI access, run `tarnwick access connect <server-address>` on the client "
                           "machine.\n");
  }
  // The key already exists on the server by now, so a failed write is reported as an error but
  // does not undo the invite.
  if (!written) return fail(std::move(written.error()));
  return 0;
}

Result<int> run_access_keys(const CliContext& context) {
  auto reply = list_keys_via_local_server(context.pool_dir);
  if (!reply) return fail(std::move(reply.error()));
  Status written;
  if (is_structured(context.format)) {
    written = emit_report(std::move(*reply), context.format);
  } else {
    // Points into the reply, which therefore must not be moved or changed until the rows are
    // built. It stays null when the reply is not an object or keys is missing, not an array or
    // empty, and all of these print the same line.
    const nlohmann::json* keys = nullptr;
    if (reply->is_object()) {
      auto it = reply->find("keys");
      if (it != reply->end() && it->is_array() && !it->empty()) keys = &*it;
    }
    if (keys == nullptr) {
      written = write_stdout("No access keys.\n");
    } else {
      // Taken once before the loop, so that the ages in all rows are measured from the same
      // moment.
      const std::uint64_t now = now_seconds();
      std::vector<std::vector<std::string>> rows;
      for (const nlohmann::json& key : *keys) {
        // The order of the tests matters: on a const JSON value, [] with a missing member is
        // undefined behaviour, so contains has to come first. Only the JSON value true counts as
        // revoked; the string "true" does not.
        const bool revoked = key.is_object() && key.contains("revoked") && key["revoked"] == true;
        if (!key.is_object()) {
          // An entry that is not an object still gets a row of placeholders, so the table has as
          // many rows as the server sent entries.
          rows.push_back({"?", "?", "active", "unknown", "never"});
          continue;
        }
        rows.push_back({text_cell(key, "id"), text_cell(key, "name"), revoked ? "revoked" : "active",
                        age_cell(key, "created_at", now, "unknown"), age_cell(key, "last_used_at", now, "never")});
      }
      written = render_table({"ID", "NAME", "STATE", "CREATED", "LAST USED"}, rows);
    }
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

Result<int> run_access_revoke(const access_args::Revoke& args, const CliContext& context) {
  // Nothing is printed until the server has accepted the revoke, so the fixed "revoked": true in
  // the report is never written after a failure.
  if (auto revoked = revoke_via_local_server(context.pool_dir, args.id); !revoked) return fail(std::move(revoked.error()));
  Status written;
  if (is_structured(context.format)) {
    written = emit_report(nlohmann::json{{"id", args.id}, {"revoked", true}}, context.format);
  } else {
    written = write_stdout("Revoked access key " + escape_control_chars(args.id) + ".\n");
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

}  // namespace tarnwick::cli
