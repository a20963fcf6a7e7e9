// The client of one pool server: which agent carries a request and whether
// an access secret goes with it, and the clients that commands make.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/access.hpp"
#include "api/http_client.hpp"
#include "api/url.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

// Every request but a tail is over after this long, body included.
inline constexpr std::chrono::milliseconds kRequestDeadline{30'000};
// Largest JSON reply or error body read.
inline constexpr std::size_t kMaxJsonReplyBytes = 10'485'760;
// Largest raw Lite3 reply, tail line (its line feed included) or Lite3
// tail payload.
inline constexpr std::size_t kMaxLite3ReplyBytes = 268'435'456;

// The pin and secret a client sends to one server.
struct SavedConnection {
  SpkiPin pin;
  std::array<std::uint8_t, 32> secret{};
};

// Reads the connection saved for a destination (a base URL's text):
// nothing when none is saved.
using SavedConnectionLookup = std::function<core::Result<std::optional<SavedConnection>>(std::string_view destination)>;

// Where a client takes the access secret from.
struct LookUpSaved {};
struct GivenCredentials {
  SavedConnection connection;
};
struct NoCredentials {};
using CredentialSource = std::variant<LookUpSaved, GivenCredentials, NoCredentials>;

// A request and the agent that is to carry it.
struct StartedRequest {
  std::shared_ptr<HttpAgent> agent;
  HttpRequest http;
};

// The client of one pool server; shared by the pools opened through it and
// usable from several threads at once.
class RemoteClient {
 public:
  RemoteClient(Url base_url, std::shared_ptr<HttpAgent> agent, CredentialSource credentials,
               SavedConnectionLookup lookup);

  const Url& base_url() const { return base_url_; }
  // The base URL's text: the key of its saved connection.
  std::string base_text() const { return base_url_.serialize(); }

  // A request through the agent the credentials call for, with the bearer
  // header when a secret goes to this server over HTTPS; not yet sent.
  core::Result<StartedRequest> start_request(std::string_view method, const Url& url) const;

  // The pinned agent of the last saved pin (for tests: whether requests
  // share one).
  std::shared_ptr<HttpAgent> cached_agent() const;

 private:
  core::Result<std::shared_ptr<HttpAgent>> cached_pinned_agent(const SpkiPin& pin) const;

  Url base_url_;
  std::shared_ptr<HttpAgent> agent_;
  CredentialSource credentials_;
  SavedConnectionLookup lookup_;
  mutable std::mutex pinned_mutex_;
  mutable std::optional<std::pair<SpkiPin, std::shared_ptr<HttpAgent>>> pinned_agent_;
};

// The agents of the remote client.
std::shared_ptr<HttpAgent> build_standard_agent();
std::shared_ptr<HttpAgent> build_pinned_tls_agent(std::optional<SpkiPin> pin,
                                                  std::shared_ptr<CertificateCapture> capture = nullptr);
// The DER certificate a server presents over a connection pinned to `pin`,
// learnt from GET v0/access/check without credentials. `server` is a
// destination of validate_server_url.
core::Result<std::vector<std::uint8_t>> capture_server_certificate(const Url& server, const SpkiPin& pin);

// A lookup that finds nothing saved: the default of new_remote_client.
core::Result<std::optional<SavedConnection>> no_saved_connection(std::string_view destination);

// The client of new pool references: the standard agent, secrets from the
// saved connections.
std::shared_ptr<RemoteClient> new_remote_client(Url base_url, SavedConnectionLookup lookup = no_saved_connection);
// Pinned to an access key's fingerprint and sending its secret.
std::shared_ptr<RemoteClient> pinned_remote_client(Url base_url, const AccessKey& key);
// Pinned to nothing, sending nothing: only to learn whether a server answers.
std::shared_ptr<RemoteClient> probe_remote_client(Url base_url);

}  // namespace tarnwick::api
