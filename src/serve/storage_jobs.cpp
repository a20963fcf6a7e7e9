#include "serve/storage_jobs.hpp"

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
using api::append_json_now;
using api::append_lite3_message;
using api::get_frame;
using api::get_message;
using api::validate_message_payload_bytes;

namespace fs = std::filesystem;

namespace {

// The open pool of one job; it is closed when the job's operation returns.
Result<Pool> open_named(const fs::path& pool_dir, const std::string& pool) {
  return LocalClient(pool_dir).open_pool(PoolTarget::name(pool));
}

bool storage_grant_revoked(const std::optional<AccessGrant>& grant) { return grant && grant->revoked(); }

}  // namespace

Error storage_saturated_error() {
  return Error(ErrorKind::Busy)
      .with_message("server storage executor is saturated")
      .with_hint("Retry after an in-flight storage request completes.");
}

Error storage_task_failed_error(const TaskFailure& failure) {
  return Error(ErrorKind::Internal).with_message("server storage task failed").with_join_source(failure.text);
}

Status check_grant_not_revoked(const std::optional<AccessGrant>& grant) {
  if (storage_grant_revoked(grant)) return fail(ErrorKind::Permission, "access key was revoked");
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

Result<PoolInfo> pool_info_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  return LocalClient(std::move(pool_dir)).pool_info(PoolTarget::name(std::move(pool)));
}

Status delete_pool_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return ok;
  return LocalClient(std::move(pool_dir)).delete_pool(PoolTarget::name(std::move(pool)));
}

Result<MessageWire> append_message_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                       nlohmann::json data, std::vector<std::string> tags, Durability durability) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_named(pool_dir, pool);
  if (!opened) return fail(std::move(opened.error()));
  return append_json_now(*opened, data, tags, durability);
}

Result<MessageWire> append_lite3_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                     std::vector<std::uint8_t> payload, Durability durability) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_named(pool_dir, pool);
  if (!opened) return fail(std::move(opened.error()));
  return append_lite3_message(*opened, payload, durability);
}

Result<MessageWire> get_message_job(fs::path pool_dir, std::optional<AccessGrant> grant, std::string pool,
                                    std::uint64_t seq) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  auto opened = open_named(pool_dir, pool);
  if (!opened) return fail(std::move(opened.error()));
  return get_message(*opened, seq);
}

namespace {

// The frame's payload after the payload rules, read from an open pool.
Result<std::vector<std::uint8_t>> checked_payload(const fs::path& pool_dir, const std::string& pool,
                                                  std::uint64_t seq) {
  auto opened = open_named(pool_dir, pool);
  if (!opened) return fail(std::move(opened.error()));
  auto frame = get_frame(*opened, seq);
  if (!frame) return fail(std::move(frame.error()));
  if (auto valid = validate_message_payload_bytes(frame->payload); !valid) return fail(std::move(valid.error()));
  return std::move(frame->payload);
}

}  // namespace

Result<std::vector<std::uint8_t>> get_message_lite3_job(fs::path pool_dir, std::optional<AccessGrant> grant,
                                                        std::string pool, std::uint64_t seq) {
  if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
  return checked_payload(pool_dir, pool, seq);
}

Status check_tail_start_job(fs::path pool_dir, std::string pool, std::uint64_t seq) {
  auto payload = checked_payload(pool_dir, pool, seq);
  if (!payload) return fail(std::move(payload.error()));
  return {};
}

void run_tail_task(TailJob job) {
  const bool expired = std::chrono::steady_clock::now() >= job.deadline;
  if (!expired && !storage_grant_revoked(job.grant)) {
    std::optional<Error> failure;
    if (auto opened = open_named(job.pool_dir, job.pool); !opened) {
      failure = std::move(opened.error());
    } else if (auto produced = job.frames->produce(*opened, job.grant); !produced) {
      failure = std::move(produced.error());
    }
    // A revoked key ends its stream without a word.
    if (failure && !storage_grant_revoked(job.grant)) job.frames->send_error(std::move(*failure), job.grant);
  }
  job.permit.release();
  job.pool.clear();
  job.grant.reset();
  job.frames.reset();
}

bool start_tail_task(BlockingPool& pool, TailJob job) {
  return pool.post([job = std::move(job)]() mutable { run_tail_task(std::move(job)); });
}

}  // namespace tarnwick::serve
