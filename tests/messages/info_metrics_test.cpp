/*
 * Checks the figures `pool_metrics` derives from a pool header, the times of its oldest and newest
 * message and the current time: message count, used and free bytes, fill level and ages.
 */
#include <gtest/gtest.h>

#include "core/info.hpp"

namespace tarnwick {
using core::PoolHeader;
using core::PoolMetrics;
using core::pool_metrics;

namespace {

// A header with only the ring fields the metrics read.
PoolHeader ring(std::uint64_t size, std::uint64_t head, std::uint64_t tail, std::uint64_t oldest, std::uint64_t newest) {
  return PoolHeader{.ring_size = size, .head = head, .tail = tail, .oldest_seq = oldest, .newest_seq = newest};
}

struct MetricsCase {
  const char* what;
  PoolHeader ring;
  // `hundredths` are hundredths of a percent: 333 of 1000 bytes is 33.3%, so 3330.
  std::uint64_t count, used, free, hundredths;
};

TEST(PoolMetrics, CountsAndSpace) {
  // Equal `head` and `tail` mean empty or full; the sequence numbers tell which. A head behind the
  // tail has wrapped: 1000 - 900 + 100 = 200 used.
  const MetricsCase cases[] = {
      {"empty", ring(1000, 0, 0, 0, 0), 0, 0, 1000, 0},
      {"one message", ring(1000, 80, 0, 7, 7), 1, 80, 920, 800},
      {"full ring", ring(1000, 400, 400, 3, 9), 7, 1000, 0, 10000},
      {"third used", ring(1000, 333, 0, 1, 3), 3, 333, 667, 3330},
      {"wrapped", ring(1000, 100, 900, 5, 6), 2, 200, 800, 2000},
      {"zero ring", ring(0, 0, 0, 0, 0), 0, 0, 0, 0},
      {"newest below oldest", ring(1000, 8, 0, 5, 4), 1, 8, 992, 80},
      {"saturating product", ring(UINT64_MAX, UINT64_MAX - 1, 0, 1, 1), 1, UINT64_MAX - 1, 1, 1},
  };
  for (const auto& c : cases) {
    PoolMetrics m = pool_metrics(c.ring, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(m.message_count, c.count) << c.what;
    EXPECT_EQ(m.seq_span, c.count) << c.what;
    EXPECT_EQ(m.used_bytes, c.used) << c.what;
    EXPECT_EQ(m.free_bytes, c.free) << c.what;
    EXPECT_EQ(m.used_percent_hundredths, c.hundredths) << c.what;
    // Without times given, no age may be made up.
    EXPECT_FALSE(m.age.oldest_time || m.age.newest_time || m.age.oldest_age_ms || m.age.newest_age_ms) << c.what;
  }
}

TEST(PoolMetrics, AgesInWholeMillisecondsAndFutureTimesAreZero) {
  const std::uint64_t now = 10'000'000'000;
  // Times are in nanoseconds: 10 s less 7.0005 s is 2999.5 ms, cut to 2999. The newest lies 5 s
  // ahead, so its age is 0, yet its time is printed as given.
  PoolMetrics m = pool_metrics(ring(1000, 100, 0, 1, 2), 7'000'500'000, now + 5'000'000'000, now);
  EXPECT_EQ(m.age.oldest_age_ms, 2999u);
  EXPECT_EQ(m.age.oldest_time, "1970-01-01T00:00:07.0005Z");
  EXPECT_EQ(m.age.newest_age_ms, 0u);
  EXPECT_EQ(m.age.newest_time, "1970-01-01T00:00:15Z");

  PoolMetrics one = pool_metrics(ring(1000, 100, 0, 4, 4), now - 1'000'000, now - 1'000'000, now);
  EXPECT_EQ(one.age.oldest_age_ms, one.age.newest_age_ms);
  EXPECT_EQ(one.age.oldest_time, one.age.newest_time);
}

}  // namespace
}  // namespace tarnwick
