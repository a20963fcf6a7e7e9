/*
 * Turns the options of a server into a checked configuration, and options into JSON and back. An
 * empty optional means "not given" until build_serve_config fills in the defaults; that function
 * stops at the first problem, so the order of its checks decides which error is reported. An
 * installation lays new options over earlier ones with merge_install_options, which ends in the
 * same checks. to_run_args leads from a finished configuration back to options, the form that the
 * JSON functions write and read.
 */
#include "serve_config/serve_config.hpp"

#include "api/access.hpp"
#include "api/url.hpp"
#include "platform/file.hpp"
#include "api/socket_address.hpp"

namespace tarnwick::serve_config {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOriginHint =
    "Use https://HOST:PORT without a pool path, credentials, query, or fragment. --remote-bind controls the "
    "listening interface.";
constexpr std::string_view kRemoteBindHint =
    "Use a numeric IP:port, such as 100.101.102.103:9743 or [fd7a:115c:a1e0::abcd]:9743. Pass the public DNS name "
    "as SERVER.";
constexpr std::string_view kUdpHint = "Use a numeric IP:port, such as 127.0.0.1:9701 or [::1]:9701.";
constexpr std::string_view kServerTwice = "supply the server address once, as SERVER or --shared-address";

// `port` is filled in even when `text` leaves it out: 8443 shows up in both, 443 in `port` alone.
struct Origin {
  std::string text;
  std::uint16_t port = 443;
};

// The HTTPS origin of `text`, or why it is not one; `name` is how the
// messages call the option it came from.
Result<Origin> parse_origin(std::string_view text, std::string_view name) {
  const std::string message = std::string(name) + " must be an HTTPS origin";
  auto url = api::parse_url(text);
  if (!url) {
    // A URL of another scheme is a URL all the same, only not an HTTPS
    // origin; the parser here knows no other schemes.
    if (url.error().message() == "unsupported URL scheme") {
      return fail(usage_error(message).with_hint(kOriginHint));
    }
    return fail(usage_error(message).with_url_source(url.error().message_or_short_text()));
  }
  // Anything beyond host and port is refused rather than dropped, so a pasted pool address or
  // embedded credentials give an error instead of a silently shortened origin. A path of a single
  // slash passes.
  if (url->scheme != "https" || url->host.empty() || !url->username.empty() || !url->password.empty() ||
      url->path != "/" || url->query || url->fragment) {
    return fail(usage_error(message).with_hint(kOriginHint));
  }
  Origin origin;
  origin.port = url->port.value_or(443);
  origin.text = "https://" + url->host;
  // An explicit 443 and no port at all end in the same text, so the two spellings are stored
  // alike.
  if (origin.port != 443) origin.text += ":" + std::to_string(origin.port);
  return origin;
}

bool same_listener(const api::SocketAddress& a, const api::SocketAddress& b) {
  // Equal addresses compare family, address and (for IPv6) scope; two
  // listeners on any free port never meet.
  return a.port() != 0 && a == b;
}

// The optional must hold a value, since it is dereferenced unchecked; the caller skips empty ones
// first.
Result<fs::path> resolve_in_place(const std::optional<fs::path>& path) { return resolve_service_path(*path); }

}  // namespace

// Keeps both the path and the errno, so the report can say which file failed and why.
Error io_error_at_path(std::string_view message, const fs::path& path, int errno_code) {
  return Error(ErrorKind::Io).with_message(message).with_path(path).with_io_source(errno_code);
}

Error usage_error(std::string_view message) { return Error(ErrorKind::Usage).with_message(message); }

Result<fs::path> resolve_service_path(const fs::path& path) {
  auto resolved = platform::real_path(path);
  if (!resolved) return fail(io_error_at_path("failed to resolve service path", path, resolved.error()));
  return std::move(*resolved);
}

// `shared_address` stays empty because build_serve_config has already folded either spelling into
// `server`. Values that came from defaults return as explicit options, including a UDP address
// that was only implied by followers.
ServeRunArgs to_run_args(const ServeConfig& config) {
  ServeRunArgs args;
  args.server = config.server;
  args.bind = config.bind;
  args.remote_bind = config.remote_bind;
  args.udp = config.udp;
  args.udp_follow = config.udp_follow;
  args.front_cert = config.front_cert;
  args.tls_cert = config.tls_cert;
  args.tls_key = config.tls_key;
  args.max_body_bytes = config.max_body_bytes;
  args.max_tail_timeout_ms = config.max_tail_timeout_ms;
  args.max_tail_concurrency = config.max_tail_concurrency;
  return args;
}

// Nothing partial escapes: the configuration is returned only after every step has passed.
// `check_tls_pair` is supplied by the caller and runs only when a certificate and key are both
// given.
Result<ServeConfig> build_serve_config(const ServeRunArgs& options, const TlsPairCheck& check_tls_pair) {
  ServeConfig config;

  // 1-2. The HTTPS origin and the remote port it implies.
  std::uint16_t remote_port = kDefaultRemotePort;
  if (options.server) {
    // Tested inside this branch, before parsing, so giving both spellings is reported as such even
    // if one of them is malformed.
    if (options.shared_address) return fail(usage_error(kServerTwice));
    auto origin = parse_origin(*options.server, "SERVER");
    if (!origin) return fail(std::move(origin.error()));
    remote_port = origin->port;
    config.server = std::move(origin->text);
  } else if (options.shared_address) {
    // The older spelling always listens on the default remote port.
    auto origin = parse_origin(*options.shared_address, "--shared-address");
    if (!origin) return fail(std::move(origin.error()));
    config.server = std::move(origin->text);
  }

  // 3-6. The two listeners.
  config.bind = options.bind.value_or(std::string(kDefaultBind));
  // An explicit remote bind wins outright; its port is not compared with the origin's, so the two
  // may differ.
  config.remote_bind = options.remote_bind.value_or("0.0.0.0:" + std::to_string(remote_port));
  auto local = api::parse_socket_address(config.bind);
  if (!local) return fail(usage_error("invalid local bind address"));
  // The remote address gets no such restriction; only the local listener carries administration
  // and must stay on this machine.
  if (!api::is_loopback_ip(local->address())) return fail(usage_error("local administration must bind to a loopback address"));
  auto remote = api::parse_socket_address(config.remote_bind);
  if (!remote) return fail(usage_error("invalid remote bind address").with_hint(kRemoteBindHint));

  // 7-8. UDP input, given or implied by followers.
  config.udp = options.udp;
  config.udp_follow = options.udp_follow;
  // Only an address that was given is examined here. The one implied by followers is filled in
  // further down, after these checks.
  if (config.udp) {
    auto udp = api::parse_socket_address(*config.udp);
    if (!udp) return fail(usage_error("invalid UDP bind address").with_hint(kUdpHint));
    if (udp->address().is_multicast()) return fail(usage_error("UDP input cannot bind to a multicast address"));
    if (udp->address() == boost::asio::ip::address(boost::asio::ip::address_v4::broadcast())) {
      return fail(usage_error("UDP cannot bind to a broadcast address"));
    }
  }
  // Followers need an input to follow, so they bring in the default address; without followers and
  // without an address UDP stays off.
  if (config.udp_followers() && !config.udp) config.udp = std::string(kDefaultUdp);

  // 9.
  if (same_listener(*local, *remote)) return fail(usage_error("local and remote listeners need different addresses"));

  // 10. Limits: defaults first, then zero refused in this order.
  config.max_body_bytes = options.max_body_bytes.value_or(kDefaultMaxBodyBytes);
  config.max_tail_timeout_ms = options.max_tail_timeout_ms.value_or(kDefaultMaxTailTimeoutMs);
  config.max_tail_concurrency = options.max_tail_concurrency.value_or(kDefaultMaxTailConcurrency);
  // An explicit 0 reaches this point because value_or replaces only a missing value; it is an
  // error, not a request for the default or for no limit.
  if (config.max_body_bytes == 0) {
    return fail(usage_error("--max-body-bytes must fit in memory and be greater than zero"));
  }
  if (config.max_tail_timeout_ms == 0) return fail(usage_error("--max-tail-timeout-ms must be greater than zero"));
  if (config.max_tail_concurrency == 0) return fail(usage_error("--max-tail-concurrency must be greater than zero"));

  // 11. The TLS pair loads as a server identity.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return fail(usage_error("--tls-cert and --tls-key must be supplied together"));
  }
  if (options.tls_cert) {
    // The pair is loaded through the paths as given, so a bad pair is reported before any path is
    // resolved.
    if (auto loaded = check_tls_pair(*options.tls_cert, *options.tls_key); !loaded) {
      return fail(std::move(loaded.error()));
    }
  }

  // 12. Canonical paths, so a saved setup does not depend on the directory
  // the installation ran in.
  for (auto [given, stored] : {std::pair{&options.tls_cert, &config.tls_cert},
                               std::pair{&options.tls_key, &config.tls_key},
                               std::pair{&options.front_cert, &config.front_cert}}) {
    // Unset paths stay unset in the configuration, and the remaining ones are still resolved.
    if (!given->has_value()) continue;
    auto resolved = resolve_in_place(*given);
    if (!resolved) return fail(std::move(resolved.error()));
    *stored = std::move(*resolved);
  }

  // 13. The front certificate must be a readable certificate.
  if (config.front_cert) {
    // Reads through the canonical path stored just above. The fingerprint itself is discarded;
    // only whether it could be read matters.
    if (auto read = api::read_certificate_fingerprint(*config.front_cert); !read) {
      return fail(std::move(read.error()));
    }
  }
  return config;
}

// Precedence runs from the earlier options through the given ones to the two "no" switches, which
// are applied last. Contradictions are looked for among the given options alone, so a switch may
// freely undo what an earlier installation stored.
Result<ServeConfig> merge_install_options(const std::optional<ServeRunArgs>& previous, const ServeRunArgs& given,
                                          bool no_udp, bool no_udp_follow, const TlsPairCheck& check_tls_pair) {
  // An explicit false counts as not asking for followers, so it goes together with either switch.
  const bool follow_given = given.udp_follow.value_or(false);
  if (no_udp && given.udp) return fail(usage_error("--no-udp conflicts with --udp"));
  if (no_udp && follow_given) return fail(usage_error("--no-udp conflicts with --udp-follow"));
  if (no_udp_follow && follow_given) return fail(usage_error("--no-udp-follow conflicts with --udp-follow"));

  // Without an earlier installation this starts empty, and the defaults are left to
  // build_serve_config.
  ServeRunArgs merged = previous.value_or(ServeRunArgs{});
  // Must be tested on `given`: the merge below keeps just one spelling, so the later check in
  // build_serve_config could no longer notice.
  if (given.server && given.shared_address) return fail(usage_error(kServerTwice));
  // A new origin in either spelling replaces the old one in either spelling.
  if (given.server) {
    merged.server = given.server;
    // Without this reset, an old --shared-address beside a new SERVER would fail as an address
    // supplied twice.
    merged.shared_address.reset();
  } else if (given.shared_address) {
    merged.shared_address = given.shared_address;
    merged.server.reset();
  }
  auto take = [](auto& into, const auto& from) {
    // Tests presence, not the value: a given `udp_follow` of false, or a limit of 0, does replace
    // the stored one.
    if (from) into = from;
  };
  take(merged.bind, given.bind);
  take(merged.remote_bind, given.remote_bind);
  take(merged.udp, given.udp);
  take(merged.udp_follow, given.udp_follow);
  take(merged.front_cert, given.front_cert);
  take(merged.tls_cert, given.tls_cert);
  take(merged.tls_key, given.tls_key);
  take(merged.max_body_bytes, given.max_body_bytes);
  take(merged.max_tail_timeout_ms, given.max_tail_timeout_ms);
  take(merged.max_tail_concurrency, given.max_tail_concurrency);
  if (no_udp) {
    merged.udp.reset();
    // Followers have to go as well, because they alone would make build_serve_config bring the
    // default UDP address back.
    merged.udp_follow = false;
  }
  // Turns off following only; a stored or given UDP address stays.
  if (no_udp_follow) merged.udp_follow = false;
  // The merged whole is checked again, so values kept from earlier must still hold: a stored
  // certificate path has to resolve today.
  return build_serve_config(merged, check_tls_pair);
}

// Port 0 asks the system for any free port, which could be another one at each start, so clients
// of an installed server could not rely on it. It is a separate step because build_serve_config
// itself accepts port 0.
Status require_fixed_listener_ports(const ServeConfig& config) {
  for (const std::string* text : {&config.bind, &config.remote_bind, config.udp ? &*config.udp : nullptr}) {
    if (text == nullptr) continue;
    auto address = api::parse_socket_address(*text);
    // Text that does not parse is passed over here; addresses in a configuration from
    // build_serve_config have already been parsed.
    if (address && address->port() == 0) return fail(usage_error("installed servers require fixed listener ports"));
  }
  return {};
}

// ---- stored form -------------------------------------------------------------

nlohmann::ordered_json serve_run_args_to_json(const ServeRunArgs& args) {
  auto or_null = [](const auto& field) -> nlohmann::ordered_json {
    if (!field) return nullptr;
    return *field;
  };
  auto path_or_null = [](const std::optional<fs::path>& field) -> nlohmann::ordered_json {
    if (!field) return nullptr;
    return field->string();
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["server"] = or_null(args.server);
  out["bind"] = or_null(args.bind);
  out["remote_bind"] = or_null(args.remote_bind);
  // The two UDP keys are left out when unset, whereas other unset fields are written as null. The
  // reader takes both forms as "not given".
  if (args.udp) out["udp"] = *args.udp;
  if (args.udp_follow) out["udp_follow"] = *args.udp_follow;
  out["shared_address"] = or_null(args.shared_address);
  out["front_cert"] = path_or_null(args.front_cert);
  out["tls_cert"] = path_or_null(args.tls_cert);
  out["tls_key"] = path_or_null(args.tls_key);
  out["max_body_bytes"] = or_null(args.max_body_bytes);
  out["max_tail_timeout_ms"] = or_null(args.max_tail_timeout_ms);
  out["max_tail_concurrency"] = or_null(args.max_tail_concurrency);
  return out;
}

// Checks only JSON types. A zero limit or a malformed address passes here and is refused once the
// options go through build_serve_config. Unknown keys are ignored.
std::expected<ServeRunArgs, std::string> serve_run_args_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: ") + value.type_name() +
                                                 ", expected struct ServeRunArgs");
  ServeRunArgs args;
  std::string problem;
  auto field = [&](const char* key, const char* expected, auto accepts, auto& into, auto convert) {
    // The first problem makes the remaining calls do nothing, so the order of the calls below
    // decides which field is reported.
    if (!problem.empty()) return;
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return;
    if (!accepts(*it)) {
      // With "bind" set to 5 this reads: invalid type: number, expected a string for `bind`.
      problem = std::string("invalid type: ") + it->type_name() + ", expected " + expected + " for `" + key + "`";
      return;
    }
    into = convert(*it);
  };
  auto is_text = [](const nlohmann::json& v) { return v.is_string(); };
  // Refuses -1 and 1.5. The library marks a non-negative integer as unsigned when it parses text,
  // but a value built in code from a signed int would fail this test even if positive.
  auto is_unsigned = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
  auto text = [](const nlohmann::json& v) { return v.get<std::string>(); };
  auto path = [](const nlohmann::json& v) { return fs::path(v.get<std::string>()); };
  auto u64 = [](const nlohmann::json& v) { return v.get<std::uint64_t>(); };
  field("server", "a string", is_text, args.server, text);
  field("bind", "a string", is_text, args.bind, text);
  field("remote_bind", "a string", is_text, args.remote_bind, text);
  field("udp", "a string", is_text, args.udp, text);
  field("udp_follow", "a boolean", [](const nlohmann::json& v) { return v.is_boolean(); }, args.udp_follow,
        [](const nlohmann::json& v) { return v.get<bool>(); });
  field("shared_address", "a string", is_text, args.shared_address, text);
  field("front_cert", "a path string", is_text, args.front_cert, path);
  field("tls_cert", "a path string", is_text, args.tls_cert, path);
  field("tls_key", "a path string", is_text, args.tls_key, path);
  field("max_body_bytes", "u64", is_unsigned, args.max_body_bytes, u64);
  field("max_tail_timeout_ms", "u64", is_unsigned, args.max_tail_timeout_ms, u64);
  field("max_tail_concurrency", "usize", is_unsigned, args.max_tail_concurrency,
        [](const nlohmann::json& v) { return v.get<std::size_t>(); });
  // Fields converted before the problem are dropped with `args`; the caller gets the message
  // alone.
  if (!problem.empty()) return std::unexpected(std::move(problem));
  return args;
}

}  // namespace tarnwick::serve_config
