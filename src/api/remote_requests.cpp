/*
 * Builds the requests to a server's v0 routes, sends them and turns the replies into records or
 * errors. A call makes its URL with endpoint_url, starts a request from the client, adds headers
 * and body, and passes it to exchange, which leaves only replies below status 400 to be read. Pool
 * calls come in two groups: some resolve a target the user gave, the others take a RemotePool that
 * open_remote_pool has already resolved. Bodies are read under a size limit, and input that the
 * remote API cannot carry is refused before anything is sent.
 */
#include "api/remote_requests.hpp"
#include "core/json_dump.hpp"

#include "api/pool_info_wire.hpp"
#include "api/remote_errors.hpp"
#include "api/remote_exchange.hpp"
#include "api/remote_url.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolInfo;
using core::PoolTarget;
using core::Result;
using core::fail;
using core::lossy_utf8;

namespace {

constexpr std::string_view kLite3Type = "application/x-tarnwick-lite3";

// Reads the whole body and gives it to `parse`, so one function serves every envelope type. A body
// that cannot be read or is too long is an Io failure; a body that arrived but does not parse is
// Internal, which lets a caller tell a transport problem from a server that answered with
// something unexpected.
template <typename R>
Result<R> read_json_response(HttpReply& reply, WireResult<R> (*parse)(std::string_view)) {
  auto body = reply.read_all(kMaxJsonReplyBytes);
  if (!body) {
    // Going over the limit is told by a flag, so its text is made here; other read failures bring
    // their own.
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
  // The tail requests do not pass through this helper and set no deadline, since a tail may stay
  // open far longer than a single answer takes.
  started->http.deadline = kRequestDeadline;
  started->http.headers.emplace_back("Accept", kJsonType);
  return started;
}

// Errors leave here without the pool name; the callers know it and add it with with_pool_path.
Result<PoolEnvelope> get_json(const RemoteClient& client, const Url& url) {
  auto started = start_json_request(client, "GET", url);
  if (!started) return fail(std::move(started.error()));
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  return read_json_response(**reply, pool_envelope_from_json);
}

// Compact JSON text, or Internal "failed to encode request json".
Result<std::string> encode_json(const nlohmann::json& value) {
  // nlohmann reports a value it cannot write by throwing, for example a string that is not valid
  // UTF-8 under its strict handling. The catch turns that into a Result, so callers need no
  // handler of their own.
  try {
    return core::dump_json(value);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(ErrorKind::Internal).with_message("failed to encode request json").with_json_source(e.what()));
  }
}

}  // namespace

// Sends through the agent directly instead of exchange, because the outcomes are sorted
// differently here: a 401 is an answer, a redirect is a failure, and a missing reply gets a hint
// about certificates and routing that suits a first contact with the server.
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
  // A refused key is the result of the check, not a failure of it, so the body is not read.
  if (status == 401) return AccessCheckResponse{false};
  // Must come before the body is read: a redirect is below 400 and its body would otherwise go to
  // the JSON parser, hiding the real cause behind "invalid response json".
  if (status >= 300 && status <= 399) {
    return fail(Error(ErrorKind::Io)
                    .with_message("server redirected the access check at " + text)
                    .with_hint("Use the final HTTPS server URL; Tarnwick does not forward credentials across redirects."));
  }
  if (status >= 400) return fail(error_from_response(status, **reply));
  return read_json_response(**reply, access_check_response_from_json);
}

// Resolves the target to a server and a name, then asks the server to open that pool. The envelope
// in the reply must parse, but its content is dropped; the handle is made from the resolved
// values.
Result<RemotePool> open_remote_pool(const std::shared_ptr<const RemoteClient>& client, const PoolTarget& target) {
  auto resolved = resolve_remote_pool_name(*client, target);
  if (!resolved) return fail(std::move(resolved.error()));
  auto url = endpoint_url(resolved->server_url, {"v0", "pools", "open"});
  if (!url) return fail(std::move(url.error()));
  // The steps run inside a lambda so that a failure in any of them leaves by one exit, where the
  // pool name is set as its path.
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
  // The handle shares ownership of the client, so it stays usable after the caller lets go of its
  // own pointer.
  return RemotePool{std::move(resolved->server_url), std::move(resolved->pool_name), target, client};
}

Result<PoolInfo> remote_pool_info(const RemoteClient& client, const PoolTarget& target) {
  auto resolved = resolve_remote_pool_name(client, target);
  if (!resolved) return fail(std::move(resolved.error()));
  auto url = endpoint_url(resolved->server_url, {"v0", "pools", resolved->pool_name, "info"});
  if (!url) return fail(std::move(url.error()));
  // The path is set only on failures from here on; a target that does not resolve fails before
  // there is a pool name to report.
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
    // Copied out first because the next line moves `wire` away. An entry without a name is listed
    // under an empty one rather than failing the whole list.
    const std::string name = wire.name.value_or(std::string());
    pools.push_back(pool_info_from_wire(name, std::move(wire)));
  }
  return pools;
}

// Works from the server and name stored in the handle, so the target is not parsed or checked
// again.
Result<PoolInfo> remote_handle_info(const RemotePool& pool) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "info"});
  if (!url) return fail(std::move(url.error()));
  auto envelope = with_pool_path(get_json(*pool.client, *url), pool.pool_name);
  if (!envelope) return fail(std::move(envelope.error()));
  return pool_info_from_wire(pool.pool_name, std::move(envelope->pool));
}

Result<MessageWire> remote_append(const RemotePool& pool, const nlohmann::json& data,
                                  const std::vector<std::string>& tags, Durability durability) {
  // Passes no timestamp, so the refusal of explicit times in remote_append_json_at cannot apply.
  return remote_append_json_at(pool, data, tags, std::nullopt, durability);
}

Result<MessageWire> remote_append_json_at(const RemotePool& pool, const nlohmann::json& data,
                                          const std::vector<std::string>& tags, std::optional<std::uint64_t> time_ns,
                                          Durability durability) {
  // Refused before any request, so the caller learns that the time cannot be kept instead of
  // having it dropped silently.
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
    // Joined by hand because a default nlohmann object sorts its keys and would put durability
    // before tags. With data {"a":1}, tags ["x"] and Flush the body is
    // {"data":{"a":1},"tags":["x"],"durability":"flush"}. Both inserted texts come from
    // encode_json, so they are already quoted and escaped.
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
  // The body is the bare payload with no room for other members, so durability travels in the
  // query. It is written only for Flush; any other value sends no query at all.
  if (durability == Durability::Flush) url->query = form_urlencode({{"durability", "flush"}});
  auto started = start_json_request(*pool.client, "POST", *url);
  if (!started) return fail(std::move(started.error()));
  started->http.headers.emplace_back("Content-Type", kLite3Type);
  // Built from pointer and length, so zero bytes inside the payload are kept. The copy also means
  // the caller's buffer is needed only during this call.
  started->http.body = std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  auto envelope = read_json_response(**reply, message_envelope_from_json);
  if (!envelope) return fail(std::move(envelope.error()));
  return std::move(envelope->message);
}

Result<MessageWire> remote_get_message(const RemotePool& pool, std::uint64_t seq) {
  // The sequence number becomes a decimal path segment: number 42 of pool "logs" is asked for at
  // .../pools/logs/messages/42.
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "messages", std::to_string(seq)});
  if (!url) return fail(std::move(url.error()));
  auto fetched = [&]() -> Result<MessageEnvelope> {
    auto started = start_json_request(*pool.client, "GET", *url);
    if (!started) return fail(std::move(started.error()));
    auto reply = exchange(std::move(*started));
    if (!reply) return fail(std::move(reply.error()));
    return read_json_response(**reply, message_envelope_from_json);
  }();
  // Failures carry the sequence number as well as the pool name, so a report can say which message
  // was asked for.
  if (!fetched) return fail(std::move(fetched.error()).with_path(pool.pool_name).with_seq(seq));
  return std::move(fetched->message);
}

Result<std::vector<std::uint8_t>> remote_get_message_lite3(const RemotePool& pool, std::uint64_t seq) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, "messages", std::to_string(seq), "lite3"});
  if (!url) return fail(std::move(url.error()));
  auto started = pool.client->start_request("GET", *url);
  if (!started) return fail(std::move(started.error()));
  // start_json_request would ask for JSON, so this request is started directly and has to set the
  // deadline itself.
  started->http.deadline = kRequestDeadline;
  started->http.headers.emplace_back("Accept", kLite3Type);
  auto reply = exchange(std::move(*started));
  if (!reply) return fail(std::move(reply.error()));
  // The reply is the raw payload, not an envelope, so it has its own size limit and is handed back
  // undecoded.
  auto body = (*reply)->read_all(kMaxLite3ReplyBytes);
  if (!body) {
    if (body.error().over_limit) return fail(Error(ErrorKind::Io).with_message("lite3 response exceeded maximum response size"));
    return fail(io_failure("failed to read lite3 response", std::move(body.error().text)));
  }
  return std::vector<std::uint8_t>(body->begin(), body->end());
}

}  // namespace tarnwick::api
