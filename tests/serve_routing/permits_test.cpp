/*
 * Checks the counting of permits that limit concurrent work. A PermitPool hands out Permit objects
 * without waiting, and a Permit gives its place back when it is released, destroyed or assigned
 * over. A PermitHolder adds a second count, so that one holder can be kept to a share of the pool.
 * The threaded tests look for moments when too many permits are out, and the last tests check how
 * HttpPermits sizes its pools from a concurrency number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "serve/permits.hpp"

namespace tarnwick::serve {
namespace {

TEST(Permits, TryAcquireExhaustsAndDroppingReturns) {
  PermitPool pool(2);
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.try_acquire()) << "a full pool refuses at once";
  EXPECT_EQ(pool.available(), 0u);
  // Emptying the optional destroys the permit, which is what returns it; no explicit release is
  // needed.
  a.reset();
  EXPECT_EQ(pool.available(), 1u);
  auto c = pool.try_acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE(pool.try_acquire());
  c->release();
  // The optional still has a value here; it is the permit inside that has become empty.
  EXPECT_FALSE(*c);
  c->release();  // a second release returns nothing more
  // b is still out, so one of two is free. Had the second release counted, this would read 2.
  EXPECT_EQ(pool.available(), 1u);
  EXPECT_EQ(pool.capacity(), 2u);
}

TEST(Permits, MovingMovesTheDutyToReturn) {
  PermitPool pool(1);
  // The permit is moved out of a temporary optional, whose own destruction must then return
  // nothing.
  Permit held = *pool.try_acquire();
  Permit moved = std::move(held);
  EXPECT_FALSE(held);
  EXPECT_TRUE(moved);
  EXPECT_EQ(pool.available(), 0u);
  {
    Permit other;
    // The duty passes to other, so the permit comes back when this block ends and not when moved
    // does.
    other = std::move(moved);
    EXPECT_EQ(pool.available(), 0u);
  }
  EXPECT_EQ(pool.available(), 1u);

  // Assigning over a held permit returns the old one.
  PermitPool two(2);
  Permit x = *two.try_acquire();
  Permit y = *two.try_acquire();
  x = std::move(y);
  // x now holds y's permit and its own first one went back: two minus one leaves 1.
  EXPECT_EQ(two.available(), 1u);
}

TEST(Permits, CopiesShareOnePoolAndPermitsOutliveIt) {
  // Declared outside the block so that it outlives both pool handles.
  std::optional<Permit> kept;
  {
    PermitPool pool(1);
    PermitPool copy = pool;
    kept = copy.try_acquire();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(pool.try_acquire());
  }
  kept.reset();  // the pool's handles are gone; returning must still be safe
}

TEST(Permits, ZeroPermitsRefuseEverything) {
  PermitPool pool(0);
  EXPECT_FALSE(pool.try_acquire());
}

TEST(Permits, ThreadsNeverHoldMoreThanThePool) {
  constexpr std::size_t kPermits = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  PermitPool pool(kPermits);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<long> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = pool.try_acquire();
        if (!permit) continue;
        // The count goes up after the permit is taken and down before it is dropped, so it can't
        // exceed the permits really out. fetch_add returns the old value, hence the + 1.
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the maximum without losing another thread's higher value. A failed exchange
        // reloads seen: with now 3 and seen 2, if another thread stores 3 first, seen becomes 3
        // and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        granted.fetch_add(1);
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kPermits));
  // Without a single grant the limit check above would pass without testing anything.
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(pool.available(), kPermits) << "every permit came back";
}

TEST(Permits, AHolderTakesAtMostItsShareAndReturnsItWithThePermit) {
  PermitPool pool(4);
  PermitHolder one;
  PermitHolder other;
  // The second argument is the most this holder may have out at once, counted across its permits
  // from this pool.
  auto a = pool.try_acquire(one, 2);
  auto b = pool.try_acquire(one, 2);
  ASSERT_TRUE(a && b);
  auto c = pool.try_acquire(one, 2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), PermitRefusal::ShareTaken);
  EXPECT_EQ(one.held(), 2u);
  EXPECT_EQ(pool.available(), 2u) << "a refused holder takes nothing from the pool";

  // Another holder gets the rest; then the pool is what refuses.
  auto d = pool.try_acquire(other, 2);
  auto e = pool.try_acquire(other, 2);
  ASSERT_TRUE(d && e);
  // A copy of the pool shares its count, so with a, b, d and e out it has nothing left either.
  std::optional<Permit> unshared = PermitPool(pool).try_acquire();
  EXPECT_FALSE(unshared);
  a->release();
  EXPECT_EQ(one.held(), 1u);
  std::optional<Permit> taken = pool.try_acquire();  // an unshared permit, counted against no one
  ASSERT_TRUE(taken);
  // The holder is at 1 of 2, so its share would allow this; the pool is empty because taken took
  // the place that a gave back.
  auto f = pool.try_acquire(one, 2);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), PermitRefusal::Exhausted);
  EXPECT_EQ(one.held(), 1u) << "a refusal by the pool leaves the holder's count";

  // Moving a permit moves the holder's count with it; a copy of a holder
  // shares its count.
  PermitHolder copy = one;
  Permit moved = std::move(*b);
  EXPECT_EQ(copy.held(), 1u);
  moved.release();
  EXPECT_EQ(copy.held(), 0u);
  taken.reset();
  EXPECT_TRUE(pool.try_acquire(copy, 2));

  // A share of the whole pool limits nothing: a full pool is Exhausted.
  PermitPool small(1);
  PermitHolder alone;
  auto only = small.try_acquire(alone, 1);
  ASSERT_TRUE(only);
  // Both limits are reached here, 1 of 1 in the share and in the pool, and Exhausted is the one
  // reported.
  EXPECT_EQ(small.try_acquire(alone, 1).error(), PermitRefusal::Exhausted);
}

TEST(Permits, ThreadsOfOneHolderNeverHoldMoreThanItsShare) {
  constexpr std::size_t kShare = 2;
  // Larger than the six threads could ever drain at a share of 2, so only the share can refuse.
  PermitPool pool(8);
  PermitHolder holder;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto permit = pool.try_acquire(holder, kShare);
        if (!permit) continue;
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kShare));
  EXPECT_EQ(holder.held(), 0u);
  EXPECT_EQ(pool.available(), 8u);
}

TEST(Permits, AConnectionsShareIsAQuarterOfTheStoragePermits) {
  struct Case {
    std::size_t concurrency, storage, share;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {4, 4, 1}, {5, 5, 2}, {64, 64, 16}, {100, 100, 25}};
  for (const Case& c : cases) {
    auto permits = HttpPermits::for_concurrency(c.concurrency);
    EXPECT_EQ(permits.storage_permits.capacity(), c.storage) << c.concurrency;
    EXPECT_EQ(permits.storage_share, c.share) << c.concurrency;
  }
}

TEST(Permits, RouterPoolsFollowTheConcurrency) {
  auto permits = HttpPermits::for_concurrency(2);
  EXPECT_EQ(permits.tail_permits.capacity(), 2u);
  EXPECT_EQ(permits.mcp_permits.capacity(), 2u);
  EXPECT_EQ(permits.storage_permits.capacity(), 2u);
  // The three pools are separate: a full tail pool leaves storage free.
  auto t1 = permits.tail_permits.try_acquire();
  auto t2 = permits.tail_permits.try_acquire();
  EXPECT_FALSE(permits.tail_permits.try_acquire());
  EXPECT_TRUE(permits.storage_permits.try_acquire());
  // Storage has a floor of one permit while the tail pool follows the concurrency down to 0, where
  // it refuses everything.
  EXPECT_EQ(HttpPermits::for_concurrency(0).storage_permits.capacity(), 1u);
  EXPECT_EQ(HttpPermits::for_concurrency(0).tail_permits.capacity(), 0u);
}

}  // namespace
}  // namespace tarnwick::serve
