/*
 * Checks how `check_retention_gap` sorts a sequence number against the one expected next: older is
 * skipped, equal is yielded, and a jump fails or is yielded depending on the last argument.
 */
#include <gtest/gtest.h>

#include "core/tail.hpp"

namespace tarnwick {
namespace {

TEST(RetentionGap, SkipsOlderYieldsExpectedAndFailsClosedOnAJump) {
  std::optional<std::uint64_t> expected = 5;
  EXPECT_EQ(check_retention_gap(expected, 3, true).value(), GapCheck::Skip);
  EXPECT_EQ(expected, 5u);
  EXPECT_EQ(check_retention_gap(expected, 5, true).value(), GapCheck::Yield);
  EXPECT_EQ(expected, 6u);

  // Expected is 6 and 9 arrives, so 6 to 8 are missing; `expected` must stay at 6 after the
  // failure.
  auto gap = check_retention_gap(expected, 9, true);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind(), ErrorKind::RetentionGap);
  EXPECT_EQ(gap.error().message(), "messages 6-8 are no longer retained; the next available message is 9");
  EXPECT_EQ(gap.error().hint(),
            "Inspect current pool bounds, then reopen the tail or rebuild from an authoritative source.");
  EXPECT_EQ(gap.error().seq(), 6u);
  EXPECT_EQ(expected, 6u);

  // With the flag off the jump is taken, and counting goes on from 10.
  EXPECT_EQ(check_retention_gap(expected, 9, false).value(), GapCheck::Yield);
  EXPECT_EQ(expected, 10u);
}

TEST(RetentionGap, NoExpectationOrZeroAcceptsAnything) {
  for (std::optional<std::uint64_t> start : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    std::optional<std::uint64_t> expected = start;
    EXPECT_EQ(check_retention_gap(expected, 7, true).value(), GapCheck::Yield);
    EXPECT_EQ(expected, 8u);
  }
  // No number follows the largest one, so the expectation is cleared instead of wrapping to 0.
  std::optional<std::uint64_t> expected = 1;
  EXPECT_EQ(check_retention_gap(expected, UINT64_MAX, false).value(), GapCheck::Yield);
  EXPECT_FALSE(expected);
}

}  // namespace
}  // namespace tarnwick
