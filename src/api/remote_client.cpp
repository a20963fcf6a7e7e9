/*
 * Builds the clients of a pool server and prepares their requests. The credential source picked at
 * construction decides in start_request() which agent carries a request and whether a secret may
 * go with it. Saved connections are looked up for each request and use a pinned agent cached under
 * a mutex; given credentials and none at all use the agent passed to the constructor. Nothing is
 * sent here except by capture_server_certificate(), which makes one request of its own to learn a
 * certificate.
 */
#include "api/remote_client.hpp"

#include "api/remote_url.hpp"
#include "core/digest.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::hex_lower;

std::shared_ptr<HttpAgent> build_standard_agent() { return HttpAgent::standard(); }
std::shared_ptr<HttpAgent> build_pinned_tls_agent(std::optional<SpkiPin> pin,
                                                  std::shared_ptr<CertificateCapture> capture) {
  return HttpAgent::pinned(std::move(pin), std::move(capture));
}

Result<std::vector<std::uint8_t>> capture_server_certificate(const Url& server, const SpkiPin& pin) {
  // Shared with the agent, which receives it for the connection; the certificate is read from it
  // after the reply.
  auto capture = std::make_shared<CertificateCapture>();
  auto agent = build_pinned_tls_agent(pin, capture);
  auto url = endpoint_url(server, {"v0", "access", "check"});
  if (!url) return fail(Error(ErrorKind::Usage).with_message("invalid server address").with_error_source(url.error()));
  HttpRequest request;
  request.url = std::move(*url);
  request.deadline = kRequestDeadline;
  auto reply = agent->send(std::move(request));
  auto unverified = [](std::string text) {
    return fail(Error(ErrorKind::Io).with_message("could not verify the server certificate").with_transport_source(text));
  };
  if (!reply) return unverified(std::move(reply.error()));
  // A request without credentials is answered 401 once the handshake, and
  // with it the pin, has passed.
  const std::uint16_t status = (*reply)->status();
  // Redirects are handled first to get their own message. After that, any status below 300 and 401
  // go on, while others, such as 404 or 500, count as unverified.
  if (status >= 300 && status < 400) return fail(Error(ErrorKind::Io).with_message("server redirected the certificate check"));
  if (status >= 300 && status != 401) return unverified("server answered with status " + std::to_string(status));
  // The lock is held until the return value has been copied, since the agent shares this object.
  std::lock_guard lock(capture->mutex);
  if (!capture->der) return fail(Error(ErrorKind::Io).with_message("server sent no certificate"));
  return *capture->der;
}

Result<std::optional<SavedConnection>> no_saved_connection(std::string_view) { return std::optional<SavedConnection>(); }

RemoteClient::RemoteClient(Url base_url, std::shared_ptr<HttpAgent> agent, CredentialSource credentials,
                           SavedConnectionLookup lookup)
    : base_url_(std::move(base_url)),
      agent_(std::move(agent)),
      credentials_(std::move(credentials)),
      lookup_(std::move(lookup)) {}

// The standard agent given here serves only plain HTTP destinations without a saved connection; a
// saved one switches to the pinned agent.
std::shared_ptr<RemoteClient> new_remote_client(Url base_url, SavedConnectionLookup lookup) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_standard_agent(), LookUpSaved{}, std::move(lookup));
}

// The pin and the secret come from the same key, so the secret travels through an agent pinned to
// that key's fingerprint. No lookup is needed, because start_request() skips it for given
// credentials.
std::shared_ptr<RemoteClient> pinned_remote_client(Url base_url, const AccessKey& key) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_pinned_tls_agent(key.fingerprint),
                                        GivenCredentials{SavedConnection{key.fingerprint, key.secret}},
                                        no_saved_connection);
}

std::shared_ptr<RemoteClient> probe_remote_client(Url base_url) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_pinned_tls_agent(std::nullopt), NoCredentials{},
                                        no_saved_connection);
}

// Null until a request has used a saved connection.
std::shared_ptr<HttpAgent> RemoteClient::cached_agent() const {
  std::lock_guard lock(pinned_mutex_);
  return pinned_agent_ ? pinned_agent_->second : nullptr;
}

Result<std::shared_ptr<HttpAgent>> RemoteClient::cached_pinned_agent(const SpkiPin& pin) const {
  std::lock_guard lock(pinned_mutex_);
  // One agent is kept, for the latest pin. Requests with the same pin share it; a different pin
  // replaces it, while requests already started keep the old agent alive through their own shared
  // pointer.
  if (!pinned_agent_ || !(pinned_agent_->first == pin)) pinned_agent_.emplace(pin, build_pinned_tls_agent(pin));
  return pinned_agent_->second;
}

Result<StartedRequest> RemoteClient::start_request(std::string_view method, const Url& url) const {
  const std::string base = base_text();
  const bool https = base_url_.scheme == "https";
  std::shared_ptr<HttpAgent> agent;
  // Points into `saved` or into credentials_, both of which outlive its use below; null means that
  // no secret is sent.
  const std::array<std::uint8_t, 32>* secret = nullptr;
  std::optional<SavedConnection> saved;
  if (std::holds_alternative<LookUpSaved>(credentials_)) {
    // Asked again for every request, so a change in what the lookup returns takes effect without a
    // new client.
    auto found = lookup_(base);
    if (!found) return fail(std::move(found.error()));
    saved = std::move(*found);
    if (!saved) {
      if (https) {
        return fail(Error(ErrorKind::Permission)
                        .with_message("no saved connection to " + base)
                        .with_hint("Run `tarnwick access connect " + base + "` with a current access key."));
      }
      // Plain HTTP with nothing saved goes ahead without a secret, whereas HTTPS in the same state
      // was refused above.
      agent = agent_;
    } else {
      if (!https) return fail(Error(ErrorKind::Corrupt).with_message("saved native connections must use HTTPS"));
      auto pinned = cached_pinned_agent(saved->pin);
      if (!pinned) return fail(std::move(pinned.error()));
      agent = std::move(*pinned);
      secret = &saved->secret;
    }
  } else if (const auto* given = std::get_if<GivenCredentials>(&credentials_)) {
    if (!https) return fail(Error(ErrorKind::Corrupt).with_message("saved native connections must use HTTPS"));
    agent = agent_;
    secret = &given->connection.secret;
  } else {
    agent = agent_;
  }
  StartedRequest started{std::move(agent), HttpRequest()};
  started.http.method = method;
  started.http.url = url;
  // The secret goes only to this server, and only inside TLS.
  if (secret != nullptr && url.scheme == "https" && same_origin(url, base_url_)) {
    // A request to another origin is still returned, but without this header. The 32 bytes are
    // written as 64 hex digits.
    started.http.headers.emplace_back("Authorization", "Bearer " + hex_lower(*secret));
  }
  return started;
}

}  // namespace tarnwick::api
