// The PoolClient of a pool server, so that every command drives a server's
// pool as it drives a local one.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/remote_client.hpp"
#include "api/remote_requests.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"
#include "core/tail.hpp"

namespace tarnwick::api {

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
