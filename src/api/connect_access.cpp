/*
 * Checks access keys against a server and keeps the accepted ones as saved connections. Each call
 * that takes a server text first normalizes it, and the serialized URL is what a connection is
 * saved, loaded and removed under, so different spellings of one server meet in one entry.
 * connect_access writes the store as its last step, after the server's answer;
 * report_access_status only reads it.
 */
#include "api/connect_access.hpp"

#include "api/access.hpp"
#include "api/remote_client.hpp"
#include "api/remote_requests.hpp"
#include "api/saved_connections.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;

namespace {

constexpr std::string_view kUnreachableHint =
    "Check the exact HTTPS hostname and port, network route, certificate name and validity, and access-key "
    "fingerprint. For Tailscale, use the full MagicDNS name and allow the port. A TLS-terminating proxy needs its "
    "actual frontend certificate configured with --front-cert. The access secret was withheld until TLS "
    "verification passed.";

}  // namespace

// Both texts are parsed before any connection is made. A check that did not complete is Io with
// its cause attached; a key the server turned down is Permission, so callers can tell the two
// apart.
Result<ConnectionStatus> connect_access(std::string_view server, std::string_view key_text) {
  auto url = validate_server_url(server);
  if (!url) return fail(std::move(url.error()));
  auto key = parse_access_key(key_text);
  if (!key) return fail(std::move(key.error()));
  const std::string destination = url->serialize();

  auto checked = check_remote_access(*pinned_remote_client(*url, *key));
  if (!checked) {
    return fail(Error(ErrorKind::Io)
                    .with_message("could not verify or reach server at " + destination)
                    .with_hint(kUnreachableHint)
                    .with_error_source(std::move(checked.error())));
  }
  if (!checked->accepted) {
    return fail(Error(ErrorKind::Permission)
                    .with_message("server rejected the access key for " + destination)
                    .with_hint("Ask the server owner for a current access key, then connect again."));
  }
  if (auto saved = save_saved_connection(destination, *key); !saved) return fail(std::move(saved.error()));
  return ConnectionStatus{destination, std::nullopt, true, true, true};
}

Result<ConnectionStatus> report_access_status(std::string_view server) {
  auto url = validate_server_url(server);
  if (!url) return fail(std::move(url.error()));
  ConnectionStatus status;
  status.destination = url->serialize();
  auto saved = load_saved_connection(status.destination);
  if (!saved) return fail(std::move(saved.error()));
  status.credentials_saved = saved->has_value();

  // Without a saved key a probe client makes the check, so reachable can become true while
  // accepted stays empty: there is no key to give a verdict on.
  auto client = *saved ? pinned_remote_client(*url, **saved) : probe_remote_client(*url);
  auto checked = check_remote_access(*client);
  if (!checked) {
    const Error& e = checked.error();
    status.problem = e.message().value_or("could not verify or reach the server") + ". " +
                     e.hint().value_or("Check the server URL and network connection.");
    return status;
  }
  status.reachable = true;
  if (*saved) {
    status.accepted = checked->accepted;
    if (!checked->accepted) status.problem = "The server no longer accepts this access key. Ask its owner for a new key.";
  }
  return status;
}

// One bad entry fails the whole list. A destination stored without its final slash, for example,
// would serialize differently, and the other calls, which look up the serialized form, would miss
// it.
Result<std::vector<std::string>> list_saved_destinations() {
  auto destinations = list_saved_connections();
  if (!destinations) return fail(std::move(destinations.error()));
  for (const std::string& destination : *destinations) {
    auto url = validate_server_url(destination);
    if (!url || url->serialize() != destination)
      return fail(Error(ErrorKind::Corrupt).with_message("saved connection destination is invalid"));
  }
  return std::move(*destinations);
}

Status disconnect_access(std::string_view server) {
  auto url = validate_server_url(server);
  if (!url) return fail(std::move(url.error()));
  return remove_saved_connection(url->serialize());
}

}  // namespace tarnwick::api
