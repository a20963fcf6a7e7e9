#include "serve/storage_jobs.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

#include "api/client.hpp"
#include "api/messages.hpp"

namespace tarnwick::serve {
using core::CreateOptions;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::Pool;
using core::PoolInfo;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::fail;

using api::AccessGrant;
using api::LocalClient;
using api::MessageWire;
using api::get_frame;
using api::get_message;
using api::validate_message_payload_bytes;

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The open pool of one job; it is closed when the job's operation returns.
Result<Pool> open_named(const fs::path& pool_dir, const std::string& pool) {
  return LocalClient(pool_dir).open_pool(PoolTarget::name(pool));
}


// The kept pool when the server keeps pools, else one opened for this job.
Result<OpenPoolRef> open_for_job(const fs::path& pool_dir, const std::string& pool, OpenPools* pools) {
  if (pools) return pools->open(pool);
  auto opened = open_named(pool_dir, pool);
  if (!opened) return fail(std::move(opened.error()));
  return std::make_shared<OpenPool>(std::move(*opened));
}

// A payload stored in the job's pool: its sequence number and time text.
struct JobStored {
  std::uint64_t seq = 0;
  std::string time;
};

// A payload's append, however it was made: once stored, the server's tails
// of the pool are woken.
Result<StoredFrame> frame_stored(OpenPool& pool, Result<core::GroupFrame> frame) {
  if (!frame) return fail(std::move(frame.error()));
  pool.appended.notify();
  return StoredFrame{frame->seq, frame->time_ns};
}

Result<JobStored> job_stored(OpenPool& pool, Result<core::GroupFrame> frame) {
  auto stored = frame_stored(pool, std::move(frame));
  if (!stored) return fail(std::move(stored.error()));
  auto time = core::format_timestamp_nanos(stored->time_ns);
  if (!time) return fail(std::move(time.error()));
  return JobStored{stored->seq, std::move(*time)};
}

// Stores the payload through the pool's group appends.
Result<JobStored> store_for_job(OpenPool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  return job_stored(pool, pool.appends.append(pool.pool, payload, durability));
}

// The kept pool an append can be stored in at once, or nothing.
OpenPoolRef pool_for_append_now(const std::optional<AccessGrant>& grant, const std::string& pool,
                                Durability durability, OpenPools* pools) {
  // A flush waits for the disk; a revoked key's refusal is the job's.
  if (durability != Durability::Fast || pools == nullptr || grant_revoked(grant)) return nullptr;
  return pools->kept(pool);
}

// The reply to an append of `data` with `tags`, stored as `stored`.
MessageWire appended_message(JobStored stored, std::vector<std::string> tags, nlohmann::json data) {
  return MessageWire{stored.seq, std::move(stored.time), api::MessageMetaWire{std::move(tags)}, std::move(data)};
}

// The reply to an append of a Lite3 payload decoded as `decoded`.
MessageWire appended_message(JobStored stored, MessageWire decoded) {
  decoded.seq = stored.seq;
  decoded.time = std::move(stored.time);
  return decoded;
}

// An append at once that may be left pending behind another connection's
// store: the thread that settles it (or hands it the writer's place) wakes
// the coroutine, which may not be waiting yet. Nothing is made for the
// wait unless the append is left pending.
struct AtOnce {
  explicit AtOnce(std::span<const std::uint8_t> payload) : request(GroupedAppends::at_once(payload, &wake, this)) {}

  static constexpr int kWaiting = 0, kHandlerSet = 1, kWoken = 2;

  static void wake(void* context) {
    auto& self = *static_cast<AtOnce*>(context);
    // Once the state says woken, the coroutine may resume and end: the
    // handler is moved out first, and nothing of `self` is read after.
    if (self.state.exchange(kWoken, std::memory_order_acq_rel) != kHandlerSet) return;
    std::unique_ptr<Resumable> handler = std::move(self.handler);
    handler->post();
  }

  asio::awaitable<void> woken() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto resume) {
          handler = std::make_unique<Handler<decltype(resume)>>(std::move(resume));
          if (state.exchange(kHandlerSet, std::memory_order_acq_rel) != kWoken) return;
          std::unique_ptr<Resumable> now = std::move(handler);
          now->post();
        },
        asio::use_awaitable);
  }

  // The coroutine's completion handler, of a type only its initiation
  // knows, posted to the coroutine's own executor.
  struct Resumable {
    virtual ~Resumable() = default;
    virtual void post() = 0;
  };
  template <class H>
  struct Handler final : Resumable {
    explicit Handler(H h) : handler(std::move(h)) {}
    void post() override { asio::post(std::move(handler)); }
    H handler;
  };

  GroupedAppends::Request request;
  std::atomic<int> state = kWaiting;
  std::unique_ptr<Resumable> handler;
};

// Stores the payload in `pool` at once, or once the store of another
// connection's thread is made; nothing when it would have to wait for a
// lock or a flush.
asio::awaitable<std::optional<Result<core::GroupFrame>>> store_frame_now(OpenPool& pool,
                                                                        std::span<const std::uint8_t> payload) {
  AtOnce append(payload);
  if (!pool.appends.try_append_now(pool.pool, append.request)) {
    co_await append.woken();
    if (GroupedAppends::takes_over(append.request)) pool.appends.take_over(pool.pool, append.request);
  }
  co_return GroupedAppends::outcome(append.request);
}

asio::awaitable<std::optional<Result<JobStored>>> store_now(OpenPool& pool, std::span<const std::uint8_t> payload) {
  std::optional<Result<core::GroupFrame>> frame = co_await store_frame_now(pool, payload);
  if (!frame) co_return std::nullopt;
  co_return job_stored(pool, std::move(*frame));
}

}  // namespace

Error storage_saturated_error() {
  return Error(ErrorKind::Busy)
      .with_message("server storage executor is saturated")
      .with_hint("Retry after an in-flight storage request completes.");
}

Error storage_share_taken_error() {
  return Error(ErrorKind::Busy)
      .with_message("server storage is busy with this connection's other requests")
      .with_hint("Retry after one of this connection's storage requests completes.");
}

Error storage_refused_error(PermitRefusal refusal) {
  return refusal == PermitRefusal::ShareTaken ? storage_share_taken_error() : storage_saturated_error();
}

std::expected<Permit, Error> take_storage_permit(const HttpPermits& permits, const PermitHolder& connection) {
  auto permit = permits.storage_permits.try_acquire(connection, permits.storage_share);
  if (!permit) return std::unexpected(storage_refused_error(permit.error()));
  return std::move(*permit);
}

Error storage_task_failed_error(const TaskFailure& failure) {
  return Error(ErrorKind::Internal).with_message("server storage task failed").with_join_source(failure.text);
}

Status check_grant_not_revoked(const std::optional<AccessGrant>& grant) {
  if (grant_revoked(grant)) return fail(ErrorKind::Permission, "access key was revoked");
  return {};
}

Result<std::vector<PoolInfo>> list_pools_job(fs::path pool_dir, std::optional<AccessGrant> grant) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  return LocalClient(std::move(pool_dir)).list_pools();
}

Result<PoolInfo> create_pool_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                 std::uint64_t size) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  return LocalClient(std::move(pool_dir)).create_pool(PoolTarget::name(std::move(pool)), CreateOptions{size, {}});
}

Result<PoolInfo> pool_info_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                               OpenPools* pools) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  if (!pools) return LocalClient(std::move(pool_dir)).pool_info(PoolTarget::name(std::move(pool)));
  auto opened = pools->open(pool);
  if (!opened) return fail(std::move(opened.error()));
  return core::read_pool_info((*opened)->pool);
}

Status delete_pool_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool, OpenPools* pools) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return ok;
  Status deleted = LocalClient(std::move(pool_dir)).delete_pool(PoolTarget::name(pool));
  if (pools) pools->forget(pool);
  return deleted;
}

Result<MessageWire> append_message_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                       nlohmann::json data, std::vector<std::string> tags, Durability durability,
                                       OpenPools* pools, std::optional<core::Lite3Doc> encoded) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_for_job(pool_dir, pool, pools);
  if (!opened) return fail(std::move(opened.error()));
  if (!encoded) {
    auto payload = api::encode_message_payload(tags, data);
    if (!payload) return fail(std::move(payload.error()));
    encoded = std::move(*payload);
  }
  auto stored = store_for_job(**opened, encoded->bytes(), durability);
  if (!stored) return fail(std::move(stored.error()));
  return appended_message(std::move(*stored), std::move(tags), std::move(data));
}

Result<MessageWire> append_lite3_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                     std::vector<std::uint8_t> payload, Durability durability, OpenPools* pools,
                                     std::optional<MessageWire> decoded) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  // Validated and decoded before anything is stored; the payload then goes
  // in unchanged, and the reply takes the time it was stored with.
  auto opened = open_for_job(pool_dir, pool, pools);
  if (!opened) return fail(std::move(opened.error()));
  if (!decoded) {
    auto wire = api::decode_input_message(0, 0, payload);
    if (!wire) return fail(std::move(wire.error()));
    decoded = std::move(*wire);
  }
  auto stored = store_for_job(**opened, payload, durability);
  if (!stored) return fail(std::move(stored.error()));
  return appended_message(std::move(*stored), std::move(*decoded));
}

asio::awaitable<std::optional<Result<MessageWire>>> try_append_message_now(
    const std::optional<AccessGrant>& grant, const std::string& pool, nlohmann::json& data,
    std::vector<std::string>& tags, Durability durability, OpenPools* pools, std::optional<core::Lite3Doc>& encoded) {
  OpenPoolRef opened = pool_for_append_now(grant, pool, durability, pools);
  if (!opened) co_return std::nullopt;
  // A payload that cannot be encoded is refused by the job, in its order.
  auto payload = api::encode_message_payload(tags, data);
  if (!payload) co_return std::nullopt;
  encoded = std::move(*payload);
  std::optional<Result<JobStored>> stored = co_await store_now(*opened, encoded->bytes());
  if (!stored) co_return std::nullopt;
  if (!*stored) co_return fail(std::move(stored->error()));
  co_return appended_message(std::move(**stored), std::move(tags), std::move(data));
}

asio::awaitable<std::optional<Result<MessageWire>>> try_append_lite3_now(
    const std::optional<AccessGrant>& grant, const std::string& pool, std::span<const std::uint8_t> payload,
    Durability durability, OpenPools* pools, std::optional<MessageWire>& decoded) {
  OpenPoolRef opened = pool_for_append_now(grant, pool, durability, pools);
  if (!opened) co_return std::nullopt;
  auto wire = api::decode_input_message(0, 0, payload);
  if (!wire) co_return std::nullopt;
  decoded = std::move(*wire);
  std::optional<Result<JobStored>> stored = co_await store_now(*opened, payload);
  if (!stored) co_return std::nullopt;
  if (!*stored) co_return fail(std::move(stored->error()));
  MessageWire reply = appended_message(std::move(**stored), std::move(*decoded));
  decoded.reset();
  co_return reply;
}

Result<StoredFrame> append_payload_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                      std::span<const std::uint8_t> payload, Durability durability, OpenPools* pools) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_for_job(pool_dir, pool, pools);
  if (!opened) return fail(std::move(opened.error()));
  return frame_stored(**opened, (*opened)->appends.append((*opened)->pool, payload, durability));
}

asio::awaitable<std::optional<Result<StoredFrame>>> try_append_payload_now(const std::optional<AccessGrant>& grant,
                                                                           const std::string& pool,
                                                                           std::span<const std::uint8_t> payload,
                                                                           Durability durability, OpenPools* pools) {
  OpenPoolRef opened = pool_for_append_now(grant, pool, durability, pools);
  if (!opened) co_return std::nullopt;
  std::optional<Result<core::GroupFrame>> frame = co_await store_frame_now(*opened, payload);
  if (!frame) co_return std::nullopt;
  co_return frame_stored(*opened, std::move(*frame));
}

Result<MessageWire> get_message_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                    std::uint64_t seq, OpenPools* pools) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_for_job(pool_dir, pool, pools);
  if (!opened) return fail(std::move(opened.error()));
  return get_message((*opened)->pool, seq);
}

namespace {

// The frame's payload after the payload rules, read from an open pool.
Result<std::vector<std::uint8_t>> checked_payload(const fs::path& pool_dir, const std::string& pool,
                                                  std::uint64_t seq, OpenPools* pools) {
  auto opened = open_for_job(pool_dir, pool, pools);
  if (!opened) return fail(std::move(opened.error()));
  auto frame = get_frame((*opened)->pool, seq);
  if (!frame) return fail(std::move(frame.error()));
  // A reader's decode error names the message, as the JSON routes' do.
  if (auto valid = validate_message_payload_bytes(frame->payload); !valid) {
    Error error = std::move(valid.error());
    if (!error.seq()) error = std::move(error).with_seq(seq);
    return fail(std::move(error));
  }
  return std::move(frame->payload);
}

}  // namespace

Result<std::vector<std::uint8_t>> get_message_lite3_job(fs::path pool_dir, std::optional<AccessGrant> grant,
                                                        std::string pool, std::uint64_t seq, OpenPools* pools) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  return checked_payload(pool_dir, pool, seq, pools);
}

Status check_tail_start_job(fs::path pool_dir, std::string pool, std::uint64_t seq, OpenPools* pools) {
  auto payload = checked_payload(pool_dir, pool, seq, pools);
  if (!payload) return fail(std::move(payload.error()));
  return {};
}

void run_tail_task(TailJob job) {
  const bool expired = std::chrono::steady_clock::now() >= job.deadline;
  if (!expired && !grant_revoked(job.grant)) {
    std::optional<Error> failure;
    if (auto opened = open_for_job(job.pool_dir, job.pool, job.pools.get()); !opened) {
      failure = std::move(opened.error());
    } else {
      job.frames->watch_appends((*opened)->appended);
      if (auto produced = job.frames->produce((*opened)->pool, job.grant); !produced)
        failure = std::move(produced.error());
    }
    // A revoked key ends its stream without a word.
    if (failure && !grant_revoked(job.grant)) job.frames->send_error(std::move(*failure), job.grant);
  }
  job.permit.release();
  job.pool.clear();
  job.grant.reset();
  job.frames.reset();
  job.pools.reset();
}

bool start_tail_task(BlockingPool& pool, TailJob job) {
  return pool.post([job = std::move(job)]() mutable { run_tail_task(std::move(job)); });
}

}  // namespace tarnwick::serve
