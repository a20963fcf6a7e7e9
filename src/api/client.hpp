// The facade over the pools of one pool directory.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/validation.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"

namespace tarnwick {

// The client of the pools of one pool directory. Holds only the directory:
// no open file, lock or cache; safe to share.
class LocalClient final : public PoolClient {
 public:
  explicit LocalClient(std::filesystem::path pool_dir) : pool_dir_(std::move(pool_dir)) {}

  const std::filesystem::path& pool_dir() const { return pool_dir_; }
  LocalClient with_pool_dir(const std::filesystem::path& dir) && {
    pool_dir_ = dir;
    return std::move(*this);
  }

  Result<PoolInfo> create_pool(const PoolTarget& target, const CreateOptions& options) const override;
  Result<Pool> open_pool(const PoolTarget& target) const override;
  Result<PoolInfo> pool_info(const PoolTarget& target) const override;
  Result<std::vector<PoolInfo>> list_pools() const override;
  Status delete_pool(const PoolTarget& target) const override;
  Result<MessageWire> append(const PoolTarget& target, std::span<const std::uint8_t> payload,
                             Durability durability) const override;
  Result<MessageWire> fetch(const PoolTarget& target, std::uint64_t seq) const override;
  Result<std::unique_ptr<PoolTail>> tail(const PoolTarget& target, TailOptions options) const override;
  Result<ValidationReport> validate_pool(const PoolTarget& target) const;

 private:
  std::filesystem::path pool_dir_;
};

// A client of the default pool directory.
LocalClient new_local_client();

// Appends a ready payload with the current time; the reply's time is exactly
// the stored one.
Result<MessageWire> append_lite3_message(Pool& pool, std::span<const std::uint8_t> payload, Durability durability);
// Where a payload went: its sequence number and stored time.
struct AppendedFrame {
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};
// The stream path: appends a payload its caller has already validated (the
// message stream reader checks every Lite3 input and builds the others
// itself) with the current time; no message record is built.
Result<AppendedFrame> append_lite3_payload(Pool& pool, std::span<const std::uint8_t> payload, Durability durability);

// The `*.tarnwick` regular files of `dir` (extension compared byte for byte),
// in directory order. A missing directory has none.
Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir);

}  // namespace tarnwick
