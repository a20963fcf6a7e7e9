#include "cli/pool_clients.hpp"

#include <string>

#include "api/remote.hpp"

namespace tarnwick::cli {

namespace {

// Stands in for the client of a pool server until there is one: every
// operation refuses with the same Usage error.
class RefusingRemoteClient final : public PoolClient {
 public:
  Result<PoolInfo> create_pool(const PoolTarget&, const CreateOptions&) const override { return refuse(); }
  Result<Pool> open_pool(const PoolTarget&, const platform::LockWait&) const override { return refuse(); }
  Result<std::vector<PoolInfo>> list_pools() const override { return refuse(); }
  Result<PoolInfo> pool_info(const PoolTarget&) const override { return refuse(); }
  Status delete_pool(const PoolTarget&) const override { return refuse(); }
  Result<MessageWire> append(const PoolTarget&, std::span<const std::uint8_t>, Durability) const override {
    return refuse();
  }
  Result<MessageWire> fetch(const PoolTarget&, std::uint64_t) const override { return refuse(); }
  Result<StoredFrame> fetch_frame(const PoolTarget&, std::uint64_t) const override { return refuse(); }
  Result<std::unique_ptr<PoolTail>> tail(const PoolTarget&, TailOptions) const override { return refuse(); }
  Result<std::unique_ptr<PoolFrameTail>> tail_frames(const PoolTarget&, TailOptions) const override {
    return refuse();
  }

 private:
  static std::unexpected<Error> refuse() { return fail(remote_ref_unsupported_error()); }
};

Error udp_ref_not_built_error(std::string_view command) {
  return Error(ErrorKind::Usage)
      .with_message("UDP pool refs are not supported by " + std::string(command) + " in this build yet")
      .with_hint("Use a local pool name or path.");
}

}  // namespace

LocalClient local_pool_client(const std::filesystem::path& pool_dir) {
  return new_local_client().with_pool_dir(pool_dir);
}

Result<ServedPool> pool_client_for(const PoolRef& ref, std::string_view command,
                                   const std::filesystem::path& pool_dir) {
  if (const auto* local = std::get_if<LocalPoolRef>(&ref)) {
    return ServedPool{std::make_shared<LocalClient>(local_pool_client(pool_dir)), PoolTarget::file(local->path)};
  }
  if (const auto* remote = std::get_if<RemotePoolRef>(&ref)) {
    // duplex has no remote branch yet and keeps refusing a server's pools.
    if (command == "duplex") {
      return ServedPool{std::make_shared<RefusingRemoteClient>(), PoolTarget::remote(remote->base_url + remote->pool)};
    }
    auto client = server_client_for(remote->base_url);
    if (!client) return fail(std::move(client.error()));
    return ServedPool{std::move(*client), PoolTarget::remote(remote->base_url + remote->pool)};
  }
  return fail(udp_ref_not_built_error(command));
}

Result<std::shared_ptr<const PoolClient>> server_client_for(std::string_view server) {
  auto base = api::parse_remote_base_url(server);
  if (!base) return fail(std::move(base.error()));
  return std::make_shared<api::RemotePoolClient>(api::new_remote_client(std::move(*base)));
}

}  // namespace tarnwick::cli
