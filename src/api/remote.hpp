// The client of a pool server: its address rules, requests, replies, tails
// and error replies, and the PoolClient that serves a server's pools with
// them, so that every command drives a server's pool as it drives a local one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/access.hpp"
#include "api/http_client.hpp"
#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/url.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"
#include "core/tail.hpp"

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
using SavedConnectionLookup = std::function<Result<std::optional<SavedConnection>>(std::string_view destination)>;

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
  Result<StartedRequest> start_request(std::string_view method, const Url& url) const;

  // The pinned agent of the last saved pin (for tests: whether requests
  // share one).
  std::shared_ptr<HttpAgent> cached_agent() const;

 private:
  Result<std::shared_ptr<HttpAgent>> cached_pinned_agent(const SpkiPin& pin) const;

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
Result<std::vector<std::uint8_t>> capture_server_certificate(const Url& server, const SpkiPin& pin);

// A lookup that finds nothing saved: the default of new_remote_client.
Result<std::optional<SavedConnection>> no_saved_connection(std::string_view destination);

Result<Url> parse_remote_base_url(std::string_view text);
bool is_local_host(const Url& url);
// The client of new pool references: the standard agent, secrets from the
// saved connections.
std::shared_ptr<RemoteClient> new_remote_client(Url base_url, SavedConnectionLookup lookup = no_saved_connection);
// Pinned to an access key's fingerprint and sending its secret.
std::shared_ptr<RemoteClient> pinned_remote_client(Url base_url, const AccessKey& key);
// Pinned to nothing, sending nothing: only to learn whether a server answers.
std::shared_ptr<RemoteClient> probe_remote_client(Url base_url);

struct ResolvedPool {
  Url server_url;
  std::string pool_name;
};
Result<ResolvedPool> resolve_remote_pool_name(const RemoteClient& client, const PoolTarget& target);
Result<std::string> pool_name_from_uri_path(const Url& uri);
Result<Url> endpoint_url(const Url& base, std::initializer_list<std::string_view> segments);
bool same_origin(const Url& a, const Url& b);

// An HTTP error reply as the error it reports: by kind name from its error
// object, else by status.
Error error_from_response(std::uint16_t status, HttpReply& reply);
Error error_from_status_and_body(std::uint16_t status, std::string_view body);
// The kind an error status stands for when its body names none.
ErrorKind error_kind_for_status(std::uint16_t status);
Error error_from_remote(RemoteError remote);

PoolInfo pool_info_from_wire(std::string_view pool_name, PoolInfoWire wire);

Result<AccessCheckResponse> check_remote_access(const RemoteClient& client);

// An opened pool on a server.
struct RemotePool {
  Url server_url;
  std::string pool_name;
  PoolTarget target;
  std::shared_ptr<const RemoteClient> client;
};

Result<RemotePool> open_remote_pool(const std::shared_ptr<const RemoteClient>& client, const PoolTarget& target);
Result<PoolInfo> remote_pool_info(const RemoteClient& client, const PoolTarget& target);
Result<std::vector<PoolInfo>> list_remote_pools(const RemoteClient& client);

Result<PoolInfo> remote_handle_info(const RemotePool& pool);
Result<MessageWire> remote_append(const RemotePool& pool, const nlohmann::json& data,
                                  const std::vector<std::string>& tags, Durability durability);
Result<MessageWire> remote_append_json_at(const RemotePool& pool, const nlohmann::json& data,
                                          const std::vector<std::string>& tags, std::optional<std::uint64_t> time_ns,
                                          Durability durability);
Result<MessageWire> remote_append_lite3(const RemotePool& pool, std::span<const std::uint8_t> payload,
                                        std::optional<std::uint64_t> time_ns, Durability durability);
Result<MessageWire> remote_get_message(const RemotePool& pool, std::uint64_t seq);
Result<std::vector<std::uint8_t>> remote_get_message_lite3(const RemotePool& pool, std::uint64_t seq);

// A JSON-lines tail reply, read line by line as it arrives.
class RemoteTail {
 public:
  explicit RemoteTail(std::unique_ptr<HttpReply> reply);
  // The next message; nothing once the body has ended or the tail closed.
  Result<std::optional<MessageWire>> next();

 private:
  std::unique_ptr<HttpReply> reply_;  // null once closed
  std::string pending_;               // bytes read past the last line
  std::size_t consumed_ = 0;          // of pending_, already handed out
};

struct RemoteLite3Frame {
  std::vector<std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
};

// A framed Lite3 tail reply, read frame by frame.
class RemoteLite3Tail {
 public:
  explicit RemoteLite3Tail(std::unique_ptr<HttpReply> reply);
  Result<std::optional<RemoteLite3Frame>> next();

 private:
  std::unique_ptr<HttpReply> reply_;
};

Result<RemoteTail> remote_open_tail(const RemotePool& pool, TailOptions options);
Result<RemoteLite3Tail> remote_open_tail_lite3(const RemotePool& pool, TailOptions options);

// A server's pools behind the PoolClient operations. Creating, deleting
// and opening a pool as a local file are not remote operations.
class RemotePoolClient final : public PoolClient {
 public:
  explicit RemotePoolClient(std::shared_ptr<const RemoteClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<const RemoteClient>& remote() const { return client_; }

  Result<PoolInfo> create_pool(const PoolTarget& target, const CreateOptions& options) const override;
  Result<Pool> open_pool(const PoolTarget& target, const platform::LockWait& wait = {}) const override;
  Result<std::vector<PoolInfo>> list_pools() const override;
  Result<PoolInfo> pool_info(const PoolTarget& target) const override;
  Status delete_pool(const PoolTarget& target) const override;
  Result<MessageWire> append(const PoolTarget& target, std::span<const std::uint8_t> payload,
                             Durability durability) const override;
  Result<MessageWire> fetch(const PoolTarget& target, std::uint64_t seq) const override;
  Result<StoredFrame> fetch_frame(const PoolTarget& target, std::uint64_t seq) const override;
  Result<std::unique_ptr<PoolTail>> tail(const PoolTarget& target, TailOptions options) const override;
  Result<std::unique_ptr<PoolFrameTail>> tail_frames(const PoolTarget& target, TailOptions options) const override;

 private:
  Result<RemotePool> handle(const PoolTarget& target) const;
  std::shared_ptr<const RemoteClient> client_;
};

}  // namespace tarnwick::api
