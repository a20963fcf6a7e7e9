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

  core::Result<core::PoolInfo> create_pool(const core::PoolTarget& target, const core::CreateOptions& options) const override;
  core::Result<core::Pool> open_pool(const core::PoolTarget& target, const platform::LockWait& wait = {}) const override;
  core::Result<std::vector<core::PoolInfo>> list_pools() const override;
  core::Result<core::PoolInfo> pool_info(const core::PoolTarget& target) const override;
  core::Status delete_pool(const core::PoolTarget& target) const override;
  core::Result<MessageWire> append(const core::PoolTarget& target, std::span<const std::uint8_t> payload,
                             core::Durability durability) const override;
  core::Result<MessageWire> fetch(const core::PoolTarget& target, std::uint64_t seq) const override;
  core::Result<core::StoredFrame> fetch_frame(const core::PoolTarget& target, std::uint64_t seq) const override;
  core::Result<std::unique_ptr<PoolTail>> tail(const core::PoolTarget& target, core::TailOptions options) const override;
  core::Result<std::unique_ptr<PoolFrameTail>> tail_frames(const core::PoolTarget& target, core::TailOptions options) const override;

 private:
  core::Result<RemotePool> handle(const core::PoolTarget& target) const;
  std::shared_ptr<const RemoteClient> client_;
};

}  // namespace tarnwick::api
