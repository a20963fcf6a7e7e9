// Pool work of HTTP requests as blocking jobs: run_storage_job takes a
// storage permit without waiting and runs one job on the blocking pool; the
// jobs below each own their inputs (moved in at launch) and return the
// operation's value or its Error. Tail producers run the same way under a
// tail permit through run_tail_task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/access_grant.hpp"
#include "api/message.hpp"
#include "core/cursor.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"
#include "serve/blocking_job.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/open_pools.hpp"
#include "serve/permits.hpp"

namespace tarnwick::serve {

using api::AccessGrant;

// `Busy` "server storage executor is saturated" with its retry hint.
core::Error storage_saturated_error();
// `Busy` for a connection that already holds its share of the storage
// permits: the server's storage is busy with that connection's own requests.
core::Error storage_share_taken_error();
// The error of a refused storage permit.
core::Error storage_refused_error(PermitRefusal refusal);
// `Internal` "server storage task failed" with the task's failure as cause.
core::Error storage_task_failed_error(const TaskFailure& failure);
// Whether the grant is present and revoked.
inline bool grant_revoked(const std::optional<AccessGrant>& grant) { return grant && grant->revoked(); }
// `Permission` "access key was revoked" when the grant is present and
// revoked; read once, when a job starts.
core::Status check_grant_not_revoked(const std::optional<AccessGrant>& grant);

// Runs `job` (a callable returning Result<...> or Status) on the blocking
// pool while holding one permit of `permits`; none free fails at once with
// storage_saturated_error. The job's value comes back unchanged; a job that
// ends without one gives storage_task_failed_error. The job and then the
// permit are released on the pool thread once the job ends, whether or not
// anyone still awaits it.
namespace detail {

template <class R>
boost::asio::awaitable<R> storage_refusal(core::Error error) {
  co_return R(std::unexpected(std::move(error)));
}

template <class R>
boost::asio::awaitable<R> await_storage_task(BlockingPool& pool, std::move_only_function<R()> task) {
  TaskOutcome<R> outcome = co_await async_run_blocking<R>(pool, std::move(task), boost::asio::use_awaitable);
  if (!outcome) co_return R(std::unexpected(storage_task_failed_error(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace detail

// The job under a permit already taken, or the refusal's error.
// Not a coroutine itself: the permit is taken and the job moved into its
// task at the call, so nothing of the job stays behind with the caller.
// Build a job that owns anything in a variable before the co_await and move
// it in: g++ 12 destroys a capturing lambda twice when it is a temporary of
// the co_await expression.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_storage_job(BlockingPool& pool,
                                                                   std::expected<Permit, core::Error> permit, Job job) {
  using R = std::invoke_result_t<Job&>;
  if (!permit) return detail::storage_refusal<R>(std::move(permit.error()));
  std::move_only_function<R()> task = [job = std::move(job), held = std::move(*permit)]() mutable -> R {
    R result = job();
    // Inputs first, then the permit: the pool file is closed by the time
    // the permit is free.
    { [[maybe_unused]] Job done = std::move(job); }
    held.release();
    return result;
  };
  return detail::await_storage_task<R>(pool, std::move(task));
}

// Work that belongs to no one connection (a stream's shared snapshot).
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_storage_job(BlockingPool& pool, const PermitPool& permits,
                                                                   Job job) {
  std::optional<Permit> permit = permits.try_acquire();
  if (!permit) return run_storage_job(pool, std::unexpected(storage_saturated_error()), std::move(job));
  return run_storage_job(pool, std::expected<Permit, core::Error>(std::move(*permit)), std::move(job));
}

// A request's work, counted against its connection's share of `permits`.
std::expected<Permit, core::Error> take_storage_permit(const HttpPermits& permits, const PermitHolder& connection);
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_storage_job(BlockingPool& pool, const HttpPermits& permits,
                                                                   const PermitHolder& connection, Job job) {
  return run_storage_job(pool, take_storage_permit(permits, connection), std::move(job));
}

// ---- the storage jobs ------------------------------------------------------------
// Each checks its grant first (not check_tail_start_job), then performs one
// operation through the pool directory's local client; errors of the
// operation come back unchanged. Given `pools` (of the same directory), a
// job uses the pool kept open there, and an append wakes the server's own
// tails of the pool.

core::Result<std::vector<core::PoolInfo>> list_pools_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant);
// Created with the pool engine's default index capacity.
core::Result<core::PoolInfo> create_pool_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                 std::uint64_t size);
core::Result<core::PoolInfo> pool_info_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                           OpenPools* pools = nullptr);
core::Status delete_pool_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                             OpenPools* pools = nullptr);
// `encoded` and `decoded`: what an attempt at once already made of the
// input, stored or answered as it is rather than made again.
core::Result<api::MessageWire> append_message_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant,
                                       std::string pool, nlohmann::json data, std::vector<std::string> tags,
                                       core::Durability durability, OpenPools* pools = nullptr,
                                       std::optional<core::Lite3Doc> encoded = std::nullopt);
core::Result<api::MessageWire> append_lite3_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant,
                                     std::string pool, std::vector<std::uint8_t> payload, core::Durability durability,
                                     OpenPools* pools = nullptr, std::optional<api::MessageWire> decoded = std::nullopt);
// The two appends made at once on the calling thread when nothing has to
// wait: a live grant, Fast durability, the pool kept open, its writer lock
// free (another connection's store at work is waited out by this coroutine
// alone, its thread going on). Nothing, with nothing stored and the inputs
// as they were, otherwise, and also for input the job would refuse: the
// caller then runs the job, which answers as it always has. The payload
// encoded (or the reply's message decoded) before the attempt found it
// must wait is left in `encoded` (`decoded`) for the job.
boost::asio::awaitable<std::optional<core::Result<api::MessageWire>>> try_append_message_now(
    const std::optional<AccessGrant>& grant, const std::string& pool, nlohmann::json& data,
    std::vector<std::string>& tags, core::Durability durability, OpenPools* pools,
    std::optional<core::Lite3Doc>& encoded);
boost::asio::awaitable<std::optional<core::Result<api::MessageWire>>> try_append_lite3_now(
    const std::optional<AccessGrant>& grant, const std::string& pool, std::span<const std::uint8_t> payload,
    core::Durability durability, OpenPools* pools, std::optional<api::MessageWire>& decoded);
// An append of a payload already encoded, as the two above: the stored
// frame's sequence number and time, for a reply written from the payload.
struct StoredFrame {
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};
core::Result<StoredFrame> append_payload_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant,
                                             std::string pool, std::span<const std::uint8_t> payload,
                                             core::Durability durability, OpenPools* pools = nullptr);
boost::asio::awaitable<std::optional<core::Result<StoredFrame>>> try_append_payload_now(
    const std::optional<AccessGrant>& grant, const std::string& pool, std::span<const std::uint8_t> payload,
    core::Durability durability, OpenPools* pools);
core::Result<api::MessageWire> get_message_job(std::filesystem::path pool_dir, std::optional<AccessGrant> grant,
                                    std::string pool, std::uint64_t seq, OpenPools* pools = nullptr);
// The stored payload bytes alone, after the payload rules; a payload that
// breaks them gives that Corrupt error instead.
core::Result<std::vector<std::uint8_t>> get_message_lite3_job(std::filesystem::path pool_dir,
                                                        std::optional<AccessGrant> grant, std::string pool,
                                                        std::uint64_t seq, OpenPools* pools = nullptr);
// For a Lite3 tail with a start sequence: the start message exists and
// keeps the payload rules. No grant check.
core::Status check_tail_start_job(std::filesystem::path pool_dir, std::string pool, std::uint64_t seq,
                                  OpenPools* pools = nullptr);

// ---- the tail producer -----------------------------------------------------------

// The stream side of one tail, supplied by the HTTP tail: it holds the
// rest of the tail plan, the stream format and the sending end of the
// frame channel.
class TailFrames {
 public:
  virtual ~TailFrames() = default;
  // Sends the tail's frames from the open pool; the tail's own failure.
  virtual core::Status produce(core::Pool& pool, const std::optional<AccessGrant>& grant) = 0;
  // Sends the error as the stream's last item, under the same deadline,
  // revocation and reader-gone rules as every frame; dropped when that
  // gives up.
  virtual void send_error(core::Error error, const std::optional<AccessGrant>& grant) = 0;
  // Before produce: the count of the server's own appends to the pool,
  // which lives as long as the pool handed to produce.
  virtual void watch_appends(AppendSignal& /*appended*/) {}
};

struct TailJob {
  std::filesystem::path pool_dir;
  std::string pool;
  std::chrono::steady_clock::time_point deadline;
  std::optional<AccessGrant> grant;
  Permit permit;  // the tail permit
  std::unique_ptr<TailFrames> frames;
  // The server's kept pools; the pool is opened for the tail alone without.
  std::shared_ptr<OpenPools> pools = nullptr;
};

// One tail on a pool thread: nothing at all once the deadline has passed or
// the key is revoked; else the pool opened by name and its frames produced,
// a failure of either sent as the last item unless the key is revoked by
// then. Ends with the permit released, then the name and the grant, and the
// frames (the sending end) last.
void run_tail_task(TailJob job);
// Queues run_tail_task on the pool; false when the pool is shutting down
// (the job is dropped: the stream ends empty).
bool start_tail_task(BlockingPool& pool, TailJob job);

}  // namespace tarnwick::serve
