// The blocking pool and the bridge from coroutines to it: growth up to the
// cap, jobs beyond it waiting their turn, values and failures handed back to
// the awaiting coroutine, and permits that come back only when the job has
// ended, whether or not anyone still waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "serve/storage_jobs.hpp"

namespace tarnwick::serve {
using core::ErrorKind;
using core::Result;
using core::Status;

namespace {

namespace asio = boost::asio;

// A gate that jobs wait at until the test opens it, counting who arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(BlockingPool, GrowsToItsCapAndQueuesTheRest) {
  for (std::size_t cap : {std::size_t{3}, BlockingPool::kMaxThreads}) {
    BlockingPool pool(cap);
    Gate gate;
    std::atomic<int> finished{0};
    const int jobs = static_cast<int>(cap) + 5;
    for (int i = 0; i < jobs; ++i) {
      ASSERT_TRUE(pool.post([&] {
        gate.pass();
        ++finished;
      }));
    }
    gate.wait_for_arrivals(static_cast<int>(cap));
    EXPECT_EQ(pool.threads(), cap);
    EXPECT_EQ(gate.arrived(), static_cast<int>(cap));  // the rest wait for a thread
    gate.open();
    pool.shutdown();
    EXPECT_EQ(finished.load(), jobs);
    EXPECT_EQ(pool.peak_threads(), cap);
    EXPECT_EQ(pool.threads(), 0u);
  }
  EXPECT_EQ(BlockingPool().max_threads(), 512u);
}

TEST(BlockingPool, ShutdownRunsWhatIsQueuedAndRefusesMore) {
  BlockingPool pool(1);
  Gate gate;
  std::vector<int> order;
  ASSERT_TRUE(pool.post([&] { gate.pass(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&, i] { order.push_back(i); }));
  // A job that throws costs nothing but itself.
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.post([&] { order.push_back(3); }));
  gate.wait_for_arrivals(1);
  std::thread stopper([&] { pool.shutdown(); });
  gate.open();
  stopper.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  bool ran = false;
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(BlockingJob, ValueOrFailureComesBackToTheCoroutine) {
  asio::io_context ioc;
  BlockingPool pool(2);
  std::optional<TaskOutcome<int>> value, thrown;
  std::thread::id job_thread, resumed_thread;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::move_only_function<int()> job = [&] {
          job_thread = std::this_thread::get_id();
          return 42;
        };
        value = co_await async_run_blocking<int>(pool, std::move(job), asio::use_awaitable);
        resumed_thread = std::this_thread::get_id();
        std::move_only_function<int()> failing = []() -> int { throw std::runtime_error("disk on fire"); };
        thrown = co_await async_run_blocking<int>(pool, std::move(failing), asio::use_awaitable);
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 42);
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_NE(thrown->error().text.find("disk on fire"), std::string::npos) << thrown->error().text;

  // A pool that is shut down runs nothing and says so.
  pool.shutdown();
  std::optional<TaskOutcome<int>> refused;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::move_only_function<int()> job = [] { return 1; };
        refused = co_await async_run_blocking<int>(pool, std::move(job), asio::use_awaitable);
      },
      asio::detached);
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST(StorageJob, PermitIsHeldForTheJobAndFreeWhenTheCallerResumes) {
  asio::io_context ioc;
  BlockingPool pool(4);
  PermitPool permits(1);
  auto input = std::make_shared<int>(7);
  std::weak_ptr<int> input_alive = input;
  std::size_t free_during = 99, free_after = 99;
  bool input_gone_on_resume = false;
  std::optional<Result<int>> first, failed;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Jobs that own anything are built before the co_await: g++ 12
        // destroys such a lambda twice when it is a temporary of the
        // co_await expression.
        auto job = [&, input = std::move(input)]() -> Result<int> {
          free_during = permits.available();
          return *input * 6;
        };
        first = co_await run_storage_job(pool, permits, std::move(job));
        free_after = permits.available();
        input_gone_on_resume = input_alive.expired();
        failed = co_await run_storage_job(pool, permits, []() -> Result<int> { throw std::bad_alloc(); });
      },
      asio::detached);
  ioc.run();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 42);
  EXPECT_EQ(free_during, 0u);
  EXPECT_EQ(free_after, 1u);
  EXPECT_TRUE(input_gone_on_resume);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), ErrorKind::Internal);
  EXPECT_EQ(failed->error().message(), "server storage task failed");
  EXPECT_FALSE(failed->error().cause_texts().empty());
  EXPECT_EQ(permits.available(), 1u);

  // Every permit taken: refused at once, the job never runs.
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  bool ran = false;
  std::optional<Status> saturated;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        saturated = co_await run_storage_job(pool, permits, [&]() -> Status {
          ran = true;
          return {};
        });
      },
      asio::detached);
  ioc.restart();
  ioc.run();
  pool.shutdown();
  ASSERT_TRUE(saturated);
  ASSERT_FALSE(*saturated);
  EXPECT_FALSE(ran);
  EXPECT_EQ(saturated->error().kind(), ErrorKind::Busy);
  EXPECT_EQ(saturated->error().message(), "server storage executor is saturated");
  EXPECT_EQ(saturated->error().hint(), "Retry after an in-flight storage request completes.");
}

TEST(StorageJob, AbandonedCallerLeavesTheJobToFinishAndFreeItsPermit) {
  asio::io_context ioc;
  BlockingPool pool(2);
  PermitPool permits(1);
  Gate gate;
  std::atomic<bool> job_ended{false};
  std::optional<Result<int>> outcome;
  std::size_t free_when_abandoned = 99;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        outcome = co_await run_storage_job(pool, permits, [&]() -> Result<int> {
          gate.pass();
          job_ended = true;
          return 1;
        });
        free_when_abandoned = permits.available();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The client goes away while the job runs: on the caller's own thread,
  // once the job has started.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        gate.wait_for_arrivals(1);
        cancel.emit(asio::cancellation_type::terminal);
        co_return;
      },
      asio::detached);
  ioc.run();  // returns once the abandoned caller has resumed, the job still running
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "server storage task failed");
  EXPECT_FALSE(job_ended.load());
  EXPECT_EQ(free_when_abandoned, 0u);
  EXPECT_FALSE(permits.try_acquire());

  gate.open();
  pool.shutdown();
  EXPECT_TRUE(job_ended.load());
  EXPECT_EQ(permits.available(), 1u);
}

}  // namespace
}  // namespace tarnwick::serve
