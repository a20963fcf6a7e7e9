// The storage jobs against a real pool directory, the revocation check that
// comes before any of them touches a pool, and the tail producer task.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/message.hpp"
#include "api/messages.hpp"
#include "core/digest.hpp"
#include "serve/storage_jobs.hpp"
#include "support/engine_support.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::serve {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::Pool;
using core::PoolTarget;
using core::Status;
using core::append_frame;
using core::fail;
using core::sha256_hex;

using api::AccessGrant;
using api::LocalClient;
using api::encode_message_payload;

namespace {

namespace fs = std::filesystem;
using access_store::AccessKeyStore;

// 1,048,576 bytes, which is also the exact file size the create job must report.
constexpr std::uint64_t kSize = 1 << 20;

using testing::MemoryKeyFile;

// Supplies a pool directory and a grant from a real key store, so that a test can revoke the key
// and see what the jobs do with the grant they were handed. Jobs given nullopt instead skip the
// revocation check, which lets tests prepare and inspect pools after the key is revoked.
class StorageJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AccessKeyStore::open(sha256_hex("server"), {}, std::make_unique<MemoryKeyFile>());
    ASSERT_TRUE(opened);
    store = std::move(*opened);
    auto key = store->create_access_key("laptop");
    ASSERT_TRUE(key);
    // Creating a key yields only its text; the id needed for revoking and the grant needed by the
    // jobs come from authenticating with it.
    auto authenticated = store->authenticate_access_key(*key);
    ASSERT_TRUE(authenticated);
    key_id = authenticated->id;
    grant = authenticated->grant;
  }
  // A failed assertion here returns from this helper only and not from the test that called it.
  void revoke() { ASSERT_TRUE(store->revoke_access_key(key_id)); }
  // Gives the newest sequence number as the count, which holds because numbering starts at 1 and
  // these tests append very few messages. No newest message counts as 0, and so does a failed
  // lookup, after recording a failure. It passes no grant, so it still works once the key is
  // revoked.
  std::size_t messages_in(const std::string& pool) {
    auto info = pool_info_job(dir.path(), std::nullopt, pool);
    EXPECT_TRUE(info) << info.error().display();
    return info && info->newest ? static_cast<std::size_t>(*info->newest) : 0;
  }

  testing::TempDir dir;
  std::unique_ptr<AccessKeyStore> store;
  std::string key_id;
  std::optional<AccessGrant> grant;
};

// The steps build on each other: message 1 is appended as JSON and message 2 as encoded bytes,
// then both are read back by number before the pool is deleted.
TEST_F(StorageJobs, EachJobPerformsItsOperation) {
  auto created = create_pool_job(dir.path(), grant, "chat", kSize);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, dir / "chat.tarnwick");
  EXPECT_EQ(created->file_size, kSize);

  auto appended = append_message_job(dir.path(), grant, "chat", nlohmann::json{{"n", 1}}, {"a", "b"},
                                     Durability::Flush);
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->seq, 1u);
  EXPECT_EQ(appended->meta.tags, (std::vector<std::string>{"a", "b"}));

  const std::vector<std::string> tags{"raw"};
  auto payload = encode_message_payload(tags, nlohmann::json{{"n", 2}});
  ASSERT_TRUE(payload);
  std::vector<std::uint8_t> bytes(payload->bytes().begin(), payload->bytes().end());
  // The name carries its extension here and still reaches the same pool, as the sequence number 2
  // confirms.
  auto lite3 = append_lite3_job(dir.path(), grant, "chat.tarnwick", bytes, Durability::Fast);
  ASSERT_TRUE(lite3) << lite3.error().display();
  EXPECT_EQ(lite3->seq, 2u);
  EXPECT_EQ(lite3->data, (nlohmann::json{{"n", 2}}));

  auto got = get_message_job(dir.path(), grant, "chat", 1);
  ASSERT_TRUE(got);
  // Reading a message back must equal the append's own result in full, metadata included.
  EXPECT_EQ(*got, *appended);
  auto raw = get_message_lite3_job(dir.path(), grant, "chat", 2);
  ASSERT_TRUE(raw) << raw.error().display();
  // The stored payload comes back byte for byte, not decoded and encoded again.
  EXPECT_EQ(*raw, bytes);
  EXPECT_TRUE(check_tail_start_job(dir.path(), "chat", 2));

  auto listed = list_pools_job(dir.path(), grant);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].newest, 2u);

  ASSERT_TRUE(delete_pool_job(dir.path(), grant, "chat"));
  auto gone = pool_info_job(dir.path(), grant, "chat");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

TEST_F(StorageJobs, OperationErrorsComeBackUnchanged) {
  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  auto twice = create_pool_job(dir.path(), std::nullopt, "chat", kSize);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ErrorKind::AlreadyExists);

  auto separator = append_message_job(dir.path(), std::nullopt, "a/b", nlohmann::json::object(), {},
                                      Durability::Fast);
  ASSERT_FALSE(separator);
  EXPECT_EQ(separator.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(separator.error().message(), "pool name must not contain path separators");

  auto not_object = append_message_job(dir.path(), std::nullopt, "chat", nlohmann::json::array(), {},
                                       Durability::Fast);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message(), "data must be object");

  // Appends never create a pool.
  auto missing = append_message_job(dir.path(), std::nullopt, "nope", nlohmann::json::object(), {}, Durability::Fast);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The error alone would not prove this, as a pool file could have been created before the append
  // failed.
  EXPECT_FALSE(fs::exists(dir / "nope.tarnwick"));

  auto no_message = get_message_job(dir.path(), std::nullopt, "chat", 9);
  ASSERT_FALSE(no_message);
  auto no_start = check_tail_start_job(dir.path(), "chat", 9);
  ASSERT_FALSE(no_start);
  // Comparing the two kinds ties the tail's start check to the plain read: a missing start message
  // fails in the same way in both.
  EXPECT_EQ(no_start.error().kind(), no_message.error().kind());
}

TEST_F(StorageJobs, ADamagedPayloadIsAnErrorNotBytes) {
  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  {
    // The frame is appended straight to the pool, because append_lite3_job is not the route for
    // bytes that are no valid message. The block ends the pool's lifetime before the jobs open it
    // themselves.
    auto pool = LocalClient(dir.path()).open_pool(PoolTarget::name("chat"));
    ASSERT_TRUE(pool);
    // Stored as if valid: a Lite3 document whose root is not an object.
    const std::vector<std::uint8_t> junk(16, 0x01);
    ASSERT_TRUE(append_frame(*pool, junk, 1, Durability::Fast));
  }
  auto raw = get_message_lite3_job(dir.path(), std::nullopt, "chat", 1);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), ErrorKind::Corrupt);
  // The start check reads the payload too and not just its position, so a damaged first message is
  // reported before any tailing begins.
  auto start = check_tail_start_job(dir.path(), "chat", 1);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(start.error().message(), raw.error().message());
}

// Every job here gets the revoked grant and must answer with the same permission error. The checks
// between them look at the directory, since a job that did its work and then reported the error
// would otherwise pass.
TEST_F(StorageJobs, ARevokedKeyTouchesNoPool) {
  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  revoke();
  // The grant was obtained before the revocation, yet it reports it: the state is shared with the
  // store and not fixed at authentication.
  ASSERT_TRUE(grant->revoked());
  // A generic lambda, because the jobs return results with different value types.
  auto expect_revoked = [](const auto& result, const char* job) {
    ASSERT_FALSE(result) << job;
    EXPECT_EQ(result.error().kind(), ErrorKind::Permission) << job;
    EXPECT_EQ(result.error().message(), "access key was revoked") << job;
    EXPECT_FALSE(result.error().hint()) << job;
  };
  expect_revoked(create_pool_job(dir.path(), grant, "new", kSize), "create");
  EXPECT_FALSE(fs::exists(dir / "new.tarnwick"));
  expect_revoked(append_message_job(dir.path(), grant, "chat", nlohmann::json::object(), {}, Durability::Fast),
                 "append");
  // The payload is empty, so a permission error also shows that the key is checked before the
  // bytes are.
  expect_revoked(append_lite3_job(dir.path(), grant, "chat", {}, Durability::Fast), "append_lite3");
  EXPECT_EQ(messages_in("chat"), 0u);
  expect_revoked(delete_pool_job(dir.path(), grant, "chat"), "delete");
  EXPECT_TRUE(fs::exists(dir / "chat.tarnwick"));
  expect_revoked(list_pools_job(dir.path(), grant), "list");
  expect_revoked(pool_info_job(dir.path(), grant, "chat"), "info");
  // The pool holds no message 1, so a lookup made before the key check would answer with a
  // different error.
  expect_revoked(get_message_job(dir.path(), grant, "chat", 1), "get");
  expect_revoked(get_message_lite3_job(dir.path(), grant, "chat", 1), "get_lite3");
}

// What a tail task did with its stream side.
struct TailLog {
  int produced = 0;
  std::vector<Error> errors;
  bool destroyed = false;
  std::size_t permits_free_at_destruction = 0;
};

// Stands in for the sending side and records what the task does with it. The log and the permit
// pool are held by reference and must outlive it; the log is how results survive, since the task
// destroys this object.
class FakeFrames final : public TailFrames {
 public:
  FakeFrames(TailLog& log, const PermitPool& permits, std::function<Status(Pool&)> produce)
      : log_(log), permits_(permits), produce_(std::move(produce)) {}
  // The free permits are counted at this moment because the order matters: a count of 1 means the
  // task gave its permit back before dropping its sender, and 0 means it still held it.
  ~FakeFrames() override {
    log_.destroyed = true;
    log_.permits_free_at_destruction = permits_.available();
  }
  Status produce(Pool& pool, const std::optional<AccessGrant>&) override {
    ++log_.produced;
    return produce_(pool);
  }
  void send_error(Error error, const std::optional<AccessGrant>&) override { log_.errors.push_back(std::move(error)); }

 private:
  TailLog& log_;
  const PermitPool& permits_;
  std::function<Status(Pool&)> produce_;
};

class TailTask : public StorageJobs {
 protected:
  // Runs one tail task to its end on the calling thread and returns what it did. The permit and
  // the frames move into the job, so nothing here keeps them alive, and the checks on their
  // release apply to every test that uses this helper.
  TailLog run(std::string pool, std::chrono::steady_clock::time_point deadline,
              std::function<Status(Pool&)> produce = [](Pool&) { return Status{}; }) {
    TailLog log;
    auto permit = permits.try_acquire();
    EXPECT_TRUE(permit);
    TailJob job{dir.path(), std::move(pool), deadline, grant, std::move(*permit),
                std::make_unique<FakeFrames>(log, permits, std::move(produce))};
    run_tail_task(std::move(job));
    EXPECT_TRUE(log.destroyed);
    // The permit is back before the sending side goes.
    EXPECT_EQ(log.permits_free_at_destruction, 1u);
    EXPECT_EQ(permits.available(), 1u);
    return log;
  }
  std::chrono::steady_clock::time_point later() const { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

  // With a single permit, the count is 0 while a task holds it and 1 once it is returned. A permit
  // that leaked would also make the next run fail to acquire one.
  PermitPool permits{1};
};

TEST_F(TailTask, ProducesFromTheOpenPool) {
  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  bool pool_open = false;
  auto log = run("chat", later(), [&](Pool&) {
    pool_open = true;
    return Status{};
  });
  EXPECT_EQ(log.produced, 1);
  EXPECT_TRUE(pool_open);
  EXPECT_TRUE(log.errors.empty());
}

TEST_F(TailTask, NothingAtAllPastTheDeadlineOrOnceRevoked) {
  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  // The pool exists and the default producer would succeed, so only the deadline can keep the
  // count at 0.
  auto expired = run("chat", std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(expired.produced, 0);
  EXPECT_TRUE(expired.errors.empty());
  // A missing pool past the deadline is not even looked at.
  auto expired_missing = run("nope", std::chrono::steady_clock::now());
  EXPECT_TRUE(expired_missing.errors.empty());

  revoke();
  // The pool is missing and the deadline is an hour away, so the absence of a not-found error
  // shows that revocation is checked before the pool is opened.
  auto revoked = run("nope", later());
  EXPECT_EQ(revoked.produced, 0);
  EXPECT_TRUE(revoked.errors.empty());
}

TEST_F(TailTask, AFailureIsTheLastItemUnlessTheKeyIsRevoked) {
  // The pool cannot be opened, so the producer is never called and the open error is the single
  // item sent.
  auto missing = run("nope", later());
  EXPECT_EQ(missing.produced, 0);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].kind(), ErrorKind::NotFound);

  ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "chat", kSize));
  // An error returned by the producer is passed on with its message unchanged.
  auto failed = run("chat", later(), [](Pool&) { return Status(fail(ErrorKind::Internal, "failed to encode message")); });
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].message(), "failed to encode message");

  // Revoked while streaming: the stream ends without a word.
  auto revoked = run("chat", later(), [&](Pool&) {
    revoke();
    return Status(fail(ErrorKind::Permission, "access key was revoked"));
  });
  // The count of 1 shows that streaming had begun, so the silence comes from the revocation during
  // it and not from the check at the start.
  EXPECT_EQ(revoked.produced, 1);
  EXPECT_TRUE(revoked.errors.empty());
}

}  // namespace
}  // namespace tarnwick::serve
