#include "api/remote.hpp"

#include <cerrno>
#include <cmath>

#include "core/digest.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kLite3Type = "application/x-tarnwick-lite3";
constexpr std::string_view kLite3StreamType = "application/x-tarnwick-lite3-stream";
constexpr std::string_view kRemoteHttpHint = "Use HTTPS for a server on another machine.";
constexpr std::size_t kReadChunk = 8192;

Error usage(std::string_view message) { return Error(ErrorKind::Usage).with_message(message); }

std::uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

Url origin_of(Url url) {
  url.path = "/";
  url.query.reset();
  url.fragment.reset();
  return url;
}

Error io_failure(std::string_view message, std::string text) {
  return Error(ErrorKind::Io).with_message(message).with_io_source(std::make_shared<IoCause>(EIO, std::move(text)));
}

// Sends and sorts the outcome: no reply is Io "request failed"; an error
// status is the error it reports; any other reply is handed back.
Result<std::unique_ptr<HttpReply>> exchange(StartedRequest started) {
  auto reply = started.agent->send(std::move(started.http));
  if (!reply) return fail(Error(ErrorKind::Io).with_message("request failed").with_transport_source(reply.error()));
  const std::uint16_t status = (*reply)->status();
  if (status >= 400) return fail(error_from_response(status, **reply));
  return std::move(*reply);
}

template <typename R>
Result<R> read_json_response(HttpReply& reply, WireResult<R> (*parse)(std::string_view)) {
  auto body = reply.read_all(kMaxJsonReplyBytes);
  if (!body) {
    std::string text = body.error().over_limit ? "response body exceeds " + std::to_string(kMaxJsonReplyBytes) + " bytes"
                                               : std::move(body.error().text);
    return fail(io_failure("failed to read response body", std::move(text)));
  }
  auto record = parse(lossy_utf8(*body));
  if (!record) {
    return fail(Error(ErrorKind::Internal).with_message("invalid response json").with_json_source(record.error().message));
  }
  return std::move(*record);
}

// A request of the JSON API: deadline and Accept set.
Result<StartedRequest> start_json_request(const RemoteClient& client, std::string_view method, const Url& url) {
  auto started = client.start_request(method, url);
  if (!started) return fail(std::move(started.error()));
  started->http.deadline = kRequestDeadline;
  started->http.headers.emplace_back("Accept", kJsonType);
  return started;
}

Result<PoolEnvelope> get_json(const RemoteClient& client, const Url& url) {
  auto started = start_json_request(client, "GET", url);
  if (!started) return fail(std::move(started.error()));
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  return read_json_response(**reply, pool_envelope_from_json);
}

template <typename T>
Result<T> with_pool_path(Result<T> result, std::string_view pool_name) {
  if (!result) return fail(std::move(result.error()).with_path(std::string(pool_name)));
  return result;
}

// Compact JSON text, or Internal "failed to encode request json".
Result<std::string> encode_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(ErrorKind::Internal).with_message("failed to encode request json").with_json_source(e.what()));
  }
}

Status add_tail_query(Url& url, const TailOptions& options, bool gap_pair) {
  std::string query;
  if (options.since_seq) append_form_pair(query, "since_seq", std::to_string(*options.since_seq));
  if (options.max) append_form_pair(query, "max", std::to_string(*options.max));
  if (options.timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options.timeout).count();
    append_form_pair(query, "timeout_ms", std::to_string(ms < 0 ? 0 : ms));
  }
  if (gap_pair && options.gap_policy == GapPolicy::FailClosed) append_form_pair(query, "gap_policy", "error");
  for (const auto& tag : options.tags) append_form_pair(query, "tag", tag);
  if (!query.empty()) url.query = std::move(query);
  return {};
}

Result<std::unique_ptr<HttpReply>> open_tail_reply(const RemotePool& pool, TailOptions options, std::string_view route,
                                                   std::string_view accept, bool gap_pair) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, route});
  if (!url) return fail(std::move(url.error()));
  add_tail_query(*url, options, gap_pair);
  auto started = pool.client->start_request("GET", *url);
  if (!started) return fail(std::move(started.error()).with_path(pool.pool_name));
  started->http.headers.emplace_back("Accept", accept);
  started->http.cancel = std::move(options.cancel);
  return with_pool_path(exchange(std::move(*started)), pool.pool_name);
}

}  // namespace

// ---- agents and the client ---------------------------------------------------

std::shared_ptr<HttpAgent> build_standard_agent() { return HttpAgent::standard(); }
std::shared_ptr<HttpAgent> build_pinned_tls_agent(std::optional<SpkiPin> pin,
                                                  std::shared_ptr<CertificateCapture> capture) {
  return HttpAgent::pinned(std::move(pin), std::move(capture));
}

Result<std::vector<std::uint8_t>> capture_server_certificate(const Url& server, const SpkiPin& pin) {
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
  if (status >= 300 && status < 400) return fail(Error(ErrorKind::Io).with_message("server redirected the certificate check"));
  if (status >= 300 && status != 401) return unverified("server answered with status " + std::to_string(status));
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

std::shared_ptr<RemoteClient> new_remote_client(Url base_url, SavedConnectionLookup lookup) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_standard_agent(), LookUpSaved{}, std::move(lookup));
}

std::shared_ptr<RemoteClient> pinned_remote_client(Url base_url, const AccessKey& key) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_pinned_tls_agent(key.fingerprint),
                                        GivenCredentials{SavedConnection{key.fingerprint, key.secret}},
                                        no_saved_connection);
}

std::shared_ptr<RemoteClient> probe_remote_client(Url base_url) {
  return std::make_shared<RemoteClient>(std::move(base_url), build_pinned_tls_agent(std::nullopt), NoCredentials{},
                                        no_saved_connection);
}

std::shared_ptr<HttpAgent> RemoteClient::cached_agent() const {
  std::lock_guard lock(pinned_mutex_);
  return pinned_agent_ ? pinned_agent_->second : nullptr;
}

Result<std::shared_ptr<HttpAgent>> RemoteClient::cached_pinned_agent(const SpkiPin& pin) const {
  std::lock_guard lock(pinned_mutex_);
  if (!pinned_agent_ || !(pinned_agent_->first == pin)) pinned_agent_.emplace(pin, build_pinned_tls_agent(pin));
  return pinned_agent_->second;
}

Result<StartedRequest> RemoteClient::start_request(std::string_view method, const Url& url) const {
  const std::string base = base_text();
  const bool https = base_url_.scheme == "https";
  std::shared_ptr<HttpAgent> agent;
  const std::array<std::uint8_t, 32>* secret = nullptr;
  std::optional<SavedConnection> saved;
  if (std::holds_alternative<LookUpSaved>(credentials_)) {
    auto found = lookup_(base);
    if (!found) return fail(std::move(found.error()));
    saved = std::move(*found);
    if (!saved) {
      if (https) {
        return fail(Error(ErrorKind::Permission)
                        .with_message("no saved connection to " + base)
                        .with_hint("Run `tarnwick access connect " + base + "` with a current access key."));
      }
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
    started.http.headers.emplace_back("Authorization", "Bearer " + hex_lower(*secret));
  }
  return started;
}

// ---- addresses ---------------------------------------------------------------

bool is_local_host(const Url& url) {
  const std::string& host = url.host;
  if (host.empty()) return false;
  if (host.front() == '[') return host == "[::1]";
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host.starts_with("127.");
  std::string lower;
  for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "localhost";
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

Result<Url> parse_remote_base_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail(usage("invalid remote base url").with_url_source(url.error().message_or_short_text()));
  if (url->scheme != "http" && url->scheme != "https") return fail(usage("remote base url must use http or https scheme"));
  if (!url->username.empty() || !url->password.empty()) return fail(usage("remote base url must not contain credentials"));
  if (url->query || url->fragment) return fail(usage("remote base url must not contain a query or fragment"));
  if (url->scheme == "http" && !is_local_host(*url)) {
    return fail(usage("remote HTTP is allowed only for the local machine").with_hint(kRemoteHttpHint));
  }
  if (url->path != "/" && !url->path.empty()) return fail(usage("remote base url must not include a path"));
  return origin_of(std::move(*url));
}

Result<std::string> pool_name_from_uri_path(const Url& uri) {
  if (uri.path.empty() || uri.path.front() != '/') return fail(usage("pool uri missing path"));
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(uri.path).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() == 1) return std::string(segments[0]);
  if (segments.size() == 2 && (segments[0] == "pool" || segments[0] == "pools")) return std::string(segments[1]);
  if (segments.size() == 3 && segments[0] == "v0" && segments[1] == "pools") return std::string(segments[2]);
  return fail(usage("pool uri path must include pool name"));
}

Result<ResolvedPool> resolve_remote_pool_name(const RemoteClient& client, const PoolTarget& target) {
  constexpr std::string_view kSeparators = "remote pool names must not contain path separators";
  switch (target.kind) {
    case PoolTarget::Kind::Path:
      return fail(usage("remote pool refs must use pool names, not filesystem paths"));
    case PoolTarget::Kind::Name:
      if (pool_name_fault(target.text, PoolNameChecks::Slash)) return fail(usage(kSeparators));
      return ResolvedPool{client.base_url(), target.text};
    case PoolTarget::Kind::Remote:
      break;
  }
  auto uri = parse_url(target.text);
  if (!uri) return fail(usage("invalid pool uri").with_url_source(uri.error().message_or_short_text()));
  if (uri->scheme != "http" && uri->scheme != "https") return fail(usage("pool uri must use http or https scheme"));
  if (!uri->username.empty() || !uri->password.empty()) return fail(usage("pool uri must not contain credentials"));
  if (uri->fragment) return fail(usage("pool uri must not contain a fragment"));
  if (uri->query) return fail(usage("pool uri must not contain a query"));
  if (uri->scheme == "http" && !is_local_host(*uri)) {
    return fail(usage("remote HTTP is allowed only for the local machine").with_hint(kRemoteHttpHint));
  }
  auto name = pool_name_from_uri_path(*uri);
  if (!name) return fail(std::move(name.error()));
  Url server = origin_of(std::move(*uri));
  if (!same_origin(server, client.base_url())) {
    return fail(usage("pool URL names a different server").with_hint("Create a RemoteClient for that server's URL."));
  }
  if (pool_name_fault(*name, PoolNameChecks::Slash)) return fail(usage(kSeparators));
  return ResolvedPool{std::move(server), std::move(*name)};
}

Result<Url> endpoint_url(const Url& base, std::initializer_list<std::string_view> segments) {
  Url url = base;
  if (url.path.empty() || url.path.front() != '/') return fail(usage("remote base url cannot be a base"));
  if (url.path.back() == '/') url.path.pop_back();
  for (std::string_view segment : segments) append_path_segment(url, segment);
  if (url.path.empty()) url.path = "/";
  return url;
}

// ---- error replies -----------------------------------------------------------

Error error_from_remote(RemoteError remote) {
  Error error(error_kind_from_name(remote.kind).value_or(ErrorKind::Internal));
  if (remote.message) error.set_message(*remote.message);
  if (remote.hint) error.set_hint(*remote.hint);
  if (remote.path) error.set_path(std::filesystem::path(*remote.path));
  if (remote.seq) error = std::move(error).with_seq(*remote.seq);
  if (remote.offset) error = std::move(error).with_offset(*remote.offset);
  return error;
}

ErrorKind error_kind_for_status(std::uint16_t status) {
  if (status == 400 || status == 413) return ErrorKind::Usage;
  if (status == 401 || status == 403) return ErrorKind::Permission;
  if (status == 404) return ErrorKind::NotFound;
  if (status == 409) return ErrorKind::AlreadyExists;
  if (status == 423) return ErrorKind::Busy;
  if (status >= 500 && status <= 599) return ErrorKind::Internal;
  return ErrorKind::Io;
}

Error error_from_status_and_body(std::uint16_t status, std::string_view body) {
  if (auto envelope = error_envelope_from_json(body)) return error_from_remote(std::move(envelope->error));
  return Error(error_kind_for_status(status)).with_message("remote error status " + std::to_string(status));
}

Error error_from_response(std::uint16_t status, HttpReply& reply) {
  auto body = reply.read_all(kMaxJsonReplyBytes);
  return error_from_status_and_body(status, body ? lossy_utf8(*body) : std::string());
}

// ---- server requests ---------------------------------------------------------

PoolInfo pool_info_from_wire(std::string_view pool_name, PoolInfoWire wire) {
  PoolInfo info;
  info.path = wire.path.empty() ? std::filesystem::path(std::string(pool_name)) : std::filesystem::path(wire.path);
  info.file_size = wire.file_size;
  info.index_offset = wire.index_offset;
  info.index_capacity = wire.index_capacity;
  info.index_size_bytes = wire.index_size_bytes;
  info.ring_offset = wire.ring_offset;
  info.ring_size = wire.ring_size;
  info.oldest = wire.bounds.oldest;
  info.newest = wire.bounds.newest;
  if (wire.metrics) {
    PoolMetricsWire& m = *wire.metrics;
    PoolMetrics metrics;
    metrics.message_count = m.message_count;
    metrics.seq_span = m.seq_span;
    metrics.used_bytes = m.utilization.used_bytes;
    metrics.free_bytes = m.utilization.free_bytes;
    const double percent = m.utilization.used_percent;
    if (std::isfinite(percent)) {
      metrics.used_percent_hundredths = static_cast<std::uint64_t>(std::clamp(std::round(percent * 100.0), 0.0, 10000.0));
    }
    metrics.oldest_time = std::move(m.age.oldest_time);
    metrics.newest_time = std::move(m.age.newest_time);
    metrics.oldest_age_ms = m.age.oldest_age_ms;
    metrics.newest_age_ms = m.age.newest_age_ms;
    info.metrics = std::move(metrics);
  }
  return info;
}

Result<AccessCheckResponse> check_remote_access(const RemoteClient& client) {
  auto url = endpoint_url(client.base_url(), {"v0", "access", "check"});
  if (!url) return fail(std::move(url.error()));
  auto started = start_json_request(client, "GET", *url);
  if (!started) return fail(std::move(started.error()));
  const std::string text = url->serialize();
  auto reply = started->agent->send(std::move(started->http));
  if (!reply) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to reach or verify " + text)
                    .with_hint("Check the exact HTTPS hostname and port, network route, certificate name and validity, "
                               "and the key's SPKI fingerprint. For Tailscale, check MagicDNS and port permissions. A "
                               "TLS-terminating proxy must present the certificate identified by --front-cert; raw TCP "
                               "forwarding preserves Tarnwick's certificate.")
                    .with_transport_source(reply.error()));
  }
  const std::uint16_t status = (*reply)->status();
  if (status == 401) return AccessCheckResponse{false};
  if (status >= 300 && status <= 399) {
    return fail(Error(ErrorKind::Io)
                    .with_message("server redirected the access check at " + text)
                    .with_hint("Use the final HTTPS server URL; Tarnwick does not forward credentials across redirects."));
  }
  if (status >= 400) return fail(error_from_response(status, **reply));
  return read_json_response(**reply, access_check_response_from_json);
}

Result<RemotePool> open_remote_pool(const std::shared_ptr<const RemoteClient>& client, const PoolTarget& target) {
  auto resolved = resolve_remote_pool_name(*client, target);
  if (!resolved) return fail(std::move(resolved.error()));
  auto url = endpoint_url(resolved->server_url, {"v0", "pools", "open"});
  if (!url) return fail(std::move(url.error()));
  auto opened = [&]() -> Result<PoolEnvelope> {
    auto started = start_json_request(*client, "POST", *url);
    if (!started) return fail(std::move(started.error()));
    auto body = encode_json(nlohmann::json{{"pool", resolved->pool_name}});
    if (!body) return fail(std::move(body.error()));
    started->http.headers.emplace_back("Content-Type", kJsonType);
    started->http.body = std::move(*body);
    auto reply = exchange(std::move(*started));
    if (!reply) return fail(std::move(reply.error()));
    return read_json_response(**reply, pool_envelope_from_json);
  }();
  if (!opened) return fail(std::move(opened.error()).with_path(resolved->pool_name));
  return RemotePool{std::move(resolved->server_url), std::move(resolved->pool_name), target, client};
}

Result<PoolInfo> remote_pool_info(const RemoteClient& client, const PoolTarget& target) {
  auto resolved = resolve_remote_pool_name(client, target);
  if (!resolved) return fail(std::move(resolved.error()));
  auto url = endpoint_url(resolved->server_url, {"v0", "pools", resolved->pool_name, "info"});
  if (!url) return fail(std::move(url.error()));
  auto envelope = with_pool_path(get_json(client, *url), resolved->pool_name);
  if (!envelope) return fail(std::move(envelope.error()));
  return pool_info_from_wire(resolved->pool_name, std::move(envelope->pool));
}

Result<std::vector<PoolInfo>> list_remote_pools(const RemoteClient& client) {
  auto url = endpoint_url(client.base_url(), {"v0", "pools"});
  if (!url) return fail(std::move(url.error()));
  auto started = start_json_request(client, "GET", *url);
  if (!started) return fail(std::move(started.error()));
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  auto envelope = read_json_response(**reply, pools_envelope_from_json);
  if (!envelope) return fail(std::move(envelope.error()));
  std::vector<PoolInfo> pools;
  pools.reserve(envelope->pools.size());
  for (auto& wire : envelope->pools) {
    const std::string name = wire.name.value_or(std::string());
    pools.push_back(pool_info_from_wire(name, std::move(wire)));
  }
  return pools;
}

// ---- pool requests -----------------------------------------------------------

Result<PoolInfo> remote_handle_info(const RemotePool& pool) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "info"});
  if (!url) return fail(std::move(url.error()));
  auto envelope = with_pool_path(get_json(*pool.client, *url), pool.pool_name);
  if (!envelope) return fail(std::move(envelope.error()));
  return pool_info_from_wire(pool.pool_name, std::move(envelope->pool));
}

Result<MessageWire> remote_append(const RemotePool& pool, const nlohmann::json& data,
                                  const std::vector<std::string>& tags, Durability durability) {
  return remote_append_json_at(pool, data, tags, std::nullopt, durability);
}

Result<MessageWire> remote_append_json_at(const RemotePool& pool, const nlohmann::json& data,
                                          const std::vector<std::string>& tags, std::optional<std::uint64_t> time_ns,
                                          Durability durability) {
  if (time_ns) return fail(usage("remote append does not support explicit timestamps"));
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "append"});
  if (!url) return fail(std::move(url.error()));
  auto appended = [&]() -> Result<MessageEnvelope> {
    auto started = start_json_request(*pool.client, "POST", *url);
    if (!started) return fail(std::move(started.error()));
    // The members in the order the route documents: data, tags, durability.
    auto data_text = encode_json(data);
    if (!data_text) return fail(std::move(data_text.error()));
    auto tags_text = encode_json(nlohmann::json(tags));
    if (!tags_text) return fail(std::move(tags_text.error()));
    std::string body = "{\"data\":" + *data_text + ",\"tags\":" + *tags_text + ",\"durability\":\"" +
                       (durability == Durability::Flush ? "flush" : "fast") + "\"}";
    started->http.headers.emplace_back("Content-Type", kJsonType);
    started->http.body = std::move(body);
    auto reply = exchange(std::move(*started));
    if (!reply) return fail(std::move(reply.error()));
    return read_json_response(**reply, message_envelope_from_json);
  }();
  if (!appended) return fail(std::move(appended.error()).with_path(pool.pool_name));
  return std::move(appended->message);
}

Result<MessageWire> remote_append_lite3(const RemotePool& pool, std::span<const std::uint8_t> payload,
                                        std::optional<std::uint64_t> time_ns, Durability durability) {
  if (time_ns) return fail(usage("remote append does not support explicit timestamps"));
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "append_lite3"});
  if (!url) return fail(std::move(url.error()));
  if (durability == Durability::Flush) url->query = form_urlencode({{"durability", "flush"}});
  auto started = start_json_request(*pool.client, "POST", *url);
  if (!started) return fail(std::move(started.error()));
  started->http.headers.emplace_back("Content-Type", kLite3Type);
  started->http.body = std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  auto envelope = read_json_response(**reply, message_envelope_from_json);
  if (!envelope) return fail(std::move(envelope.error()));
  return std::move(envelope->message);
}

Result<MessageWire> remote_get_message(const RemotePool& pool, std::uint64_t seq) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "messages", std::to_string(seq)});
  if (!url) return fail(std::move(url.error()));
  auto fetched = [&]() -> Result<MessageEnvelope> {
    auto started = start_json_request(*pool.client, "GET", *url);
    if (!started) return fail(std::move(started.error()));
    auto reply = exchange(std::move(*started));
    if (!reply) return fail(std::move(reply.error()));
    return read_json_response(**reply, message_envelope_from_json);
  }();
  if (!fetched) return fail(std::move(fetched.error()).with_path(pool.pool_name).with_seq(seq));
  return std::move(fetched->message);
}

Result<std::vector<std::uint8_t>> remote_get_message_lite3(const RemotePool& pool, std::uint64_t seq) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "messages", std::to_string(seq), "lite3"});
  if (!url) return fail(std::move(url.error()));
  auto started = pool.client->start_request("GET", *url);
  if (!started) return fail(std::move(started.error()));
  started->http.deadline = kRequestDeadline;
  started->http.headers.emplace_back("Accept", kLite3Type);
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  auto body = (*reply)->read_all(kMaxLite3ReplyBytes);
  if (!body) {
    if (body.error().over_limit) return fail(Error(ErrorKind::Io).with_message("lite3 response exceeded maximum response size"));
    return fail(io_failure("failed to read lite3 response", std::move(body.error().text)));
  }
  return std::vector<std::uint8_t>(body->begin(), body->end());
}

// ---- tails -------------------------------------------------------------------

RemoteTail::RemoteTail(std::unique_ptr<HttpReply> reply) : reply_(std::move(reply)) {}

Result<std::optional<MessageWire>> RemoteTail::next() {
  auto close_with = [&](Error error) -> Result<std::optional<MessageWire>> {
    reply_.reset();
    pending_.clear();
    consumed_ = 0;
    return fail(std::move(error));
  };
  for (;;) {
    if (!reply_) return std::optional<MessageWire>();
    // One line: up to its line feed, or the rest of the body. It is a view
    // into pending_, which is compacted only before the next read.
    std::string_view line;
    std::size_t scanned = consumed_;
    for (;;) {
      const auto feed = pending_.find('\n', scanned);
      if (feed != std::string::npos) {
        if (feed + 1 - consumed_ > kMaxLite3ReplyBytes) {
          return close_with(Error(ErrorKind::Io).with_message("tail line exceeded maximum response size"));
        }
        line = std::string_view(pending_).substr(consumed_, feed + 1 - consumed_);
        consumed_ = feed + 1;
        break;
      }
      if (pending_.size() - consumed_ > kMaxLite3ReplyBytes) {
        return close_with(Error(ErrorKind::Io).with_message("tail line exceeded maximum response size"));
      }
      pending_.erase(0, consumed_);
      consumed_ = 0;
      scanned = pending_.size();
      std::uint8_t chunk[kReadChunk];
      auto n = reply_->read(chunk);
      if (!n) return close_with(io_failure("failed to read tail stream", std::move(n.error())));
      if (*n == 0) {
        line = pending_;
        consumed_ = pending_.size();
        break;
      }
      pending_.append(reinterpret_cast<const char*>(chunk), *n);
    }
    if (line.empty()) return std::optional<MessageWire>();
    if (!is_valid_utf8(line)) {
      return close_with(io_failure("failed to read tail stream", "stream did not contain valid UTF-8"));
    }
    if (trim_white_space(line).empty()) continue;
    auto value = parse_json_document(line);
    if (!value) {
      return close_with(Error(ErrorKind::Internal).with_message("invalid tail message json").with_json_source(value.error().message));
    }
    if (value->is_object() && value->contains("error")) {
      auto envelope = error_envelope_from_value(*value);
      if (!envelope) {
        return close_with(
            Error(ErrorKind::Internal).with_message("invalid tail error json").with_json_source(envelope.error().message));
      }
      return close_with(error_from_remote(std::move(envelope->error)));
    }
    auto message = message_wire_from_value(*value);
    if (!message) {
      return close_with(
          Error(ErrorKind::Internal).with_message("invalid tail message json").with_json_source(message.error().message));
    }
    return std::optional<MessageWire>(std::move(*message));
  }
}

RemoteLite3Tail::RemoteLite3Tail(std::unique_ptr<HttpReply> reply) : reply_(std::move(reply)) {}

Result<std::optional<RemoteLite3Frame>> RemoteLite3Tail::next() {
  auto close_with = [&](Error error) -> Result<std::optional<RemoteLite3Frame>> {
    reply_.reset();
    return fail(std::move(error));
  };
  if (!reply_) return std::optional<RemoteLite3Frame>();
  std::uint8_t header[20];
  std::size_t have = 0;
  while (have < sizeof header) {
    auto n = reply_->read(std::span<std::uint8_t>(header + have, sizeof header - have));
    if (!n) return close_with(io_failure("failed to read lite3 stream", std::move(n.error())));
    if (*n == 0) {
      if (have == 0) return std::optional<RemoteLite3Frame>();
      return close_with(Error(ErrorKind::Io).with_message("unexpected eof in lite3 stream"));
    }
    have += *n;
  }
  auto be = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | header[at + i];
    return v;
  };
  RemoteLite3Frame frame;
  frame.seq = be(0, 8);
  frame.time = be(8, 8);
  const std::uint64_t length = be(16, 4);
  if (length > kMaxLite3ReplyBytes) {
    return close_with(Error(ErrorKind::Io).with_message("lite3 frame exceeded maximum response size"));
  }
  // Grown as the bytes come: a header alone never makes the reader set
  // aside the length it claims.
  while (frame.payload.size() < length) {
    std::uint8_t chunk[kReadChunk];
    const std::size_t want = std::min<std::size_t>(sizeof chunk, length - frame.payload.size());
    auto n = reply_->read(std::span<std::uint8_t>(chunk, want));
    if (!n) return close_with(io_failure("failed to read lite3 payload", std::move(n.error())));
    if (*n == 0) return close_with(io_failure("failed to read lite3 payload", "unexpected end of body"));
    frame.payload.insert(frame.payload.end(), chunk, chunk + *n);
  }
  return std::optional<RemoteLite3Frame>(std::move(frame));
}

Result<RemoteTail> remote_open_tail(const RemotePool& pool, TailOptions options) {
  auto reply = open_tail_reply(pool, std::move(options), "tail", kJsonType, true);
  if (!reply) return fail(std::move(reply.error()));
  return RemoteTail(std::move(*reply));
}

Result<RemoteLite3Tail> remote_open_tail_lite3(const RemotePool& pool, TailOptions options) {
  if (options.gap_policy == GapPolicy::FailClosed) {
    return fail(usage(
        "remote Lite3 tails do not support fail-closed retention gaps because the stream has no error frame"));
  }
  auto reply = open_tail_reply(pool, std::move(options), "tail_lite3", kLite3StreamType, false);
  if (!reply) return fail(std::move(reply.error()));
  return RemoteLite3Tail(std::move(*reply));
}

// ---- the PoolClient of a server ------------------------------------------------

namespace {

class RemotePoolTail final : public PoolTail {
 public:
  explicit RemotePoolTail(RemoteTail tail) : tail_(std::move(tail)) {}
  Result<std::optional<MessageWire>> next_message() override { return tail_.next(); }

 private:
  RemoteTail tail_;
};

class RemotePoolFrameTail final : public PoolFrameTail {
 public:
  explicit RemotePoolFrameTail(RemoteLite3Tail tail) : tail_(std::move(tail)) {}
  Result<std::optional<StoredFrame>> next_frame() override {
    auto frame = tail_.next();
    if (!frame) return fail(std::move(frame.error()));
    if (!*frame) return std::optional<StoredFrame>();
    return std::optional<StoredFrame>(StoredFrame{std::move((*frame)->payload), (*frame)->seq, (*frame)->time, 0});
  }

 private:
  RemoteLite3Tail tail_;
};

}  // namespace

Result<RemotePool> RemotePoolClient::handle(const PoolTarget& target) const {
  auto resolved = resolve_remote_pool_name(*client_, target);
  if (!resolved) return fail(std::move(resolved.error()));
  return RemotePool{std::move(resolved->server_url), std::move(resolved->pool_name), target, client_};
}

Result<PoolInfo> RemotePoolClient::create_pool(const PoolTarget&, const CreateOptions&) const {
  return fail(remote_ref_unsupported_error());
}

Result<Pool> RemotePoolClient::open_pool(const PoolTarget&, const platform::LockWait&) const {
  return fail(remote_ref_unsupported_error());
}

Status RemotePoolClient::delete_pool(const PoolTarget&) const { return fail(remote_ref_unsupported_error()); }

Result<std::vector<PoolInfo>> RemotePoolClient::list_pools() const { return list_remote_pools(*client_); }

Result<PoolInfo> RemotePoolClient::pool_info(const PoolTarget& target) const { return remote_pool_info(*client_, target); }

Result<MessageWire> RemotePoolClient::append(const PoolTarget& target, std::span<const std::uint8_t> payload,
                                             Durability durability) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  return remote_append_lite3(*pool, payload, std::nullopt, durability);
}

Result<MessageWire> RemotePoolClient::fetch(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  return remote_get_message(*pool, seq);
}

Result<StoredFrame> RemotePoolClient::fetch_frame(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  // The raw route gives the stored bytes but not their time; the message
  // record gives the time.
  auto payload = remote_get_message_lite3(*pool, seq);
  if (!payload) return fail(std::move(payload.error()));
  auto message = remote_get_message(*pool, seq);
  if (!message) return fail(std::move(message.error()));
  auto time = parse_timestamp_nanos(message->time);
  if (!time) return fail(std::move(time.error()));
  return StoredFrame{std::move(*payload), seq, *time, 0};
}

Result<std::unique_ptr<PoolTail>> RemotePoolClient::tail(const PoolTarget& target, TailOptions options) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  auto tail = remote_open_tail(*pool, std::move(options));
  if (!tail) return fail(std::move(tail.error()));
  return std::unique_ptr<PoolTail>(std::make_unique<RemotePoolTail>(std::move(*tail)));
}

Result<std::unique_ptr<PoolFrameTail>> RemotePoolClient::tail_frames(const PoolTarget& target,
                                                                     TailOptions options) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  auto tail = remote_open_tail_lite3(*pool, std::move(options));
  if (!tail) return fail(std::move(tail.error()));
  return std::unique_ptr<PoolFrameTail>(std::make_unique<RemotePoolFrameTail>(std::move(*tail)));
}

}  // namespace tarnwick::api
