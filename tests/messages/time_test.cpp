/*
 * Checks the conversion between nanoseconds since 1970 and RFC 3339 text in both directions,
 * including the ends of the unsigned 64-bit range. It also covers the text that must be refused as
 * a usage error, the precision of the current time and the errors for a clock that gives no usable
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "api/message.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick {
using core::Error;
using core::ErrorKind;
using core::format_rfc3339;
using core::format_timestamp_nanos;
using core::kTimestampTextMax;
using core::message_clock_error;
using core::now_unix_nanos;
using core::parse_timestamp_nanos;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct TimeCase {
  std::uint64_t nanos;
  const char* text;
};

TEST(MessageTime, FormatsAndReadsBackAtTheRangeEnds) {
  // Trailing zeros of the fraction are dropped, so 1'500'000'000 ends in 01.5Z and a whole second
  // has no point at all. The last case is the largest 64-bit value.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'000'000, "1970-01-01T00:00:00.001Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1'700'000'000'123'456'789ull, "2023-11-14T22:13:20.123456789Z"},
      {951'782'400'000'000'000ull, "2000-02-29T00:00:00Z"},
      {kMax, "2554-07-21T23:34:33.709551615Z"},
  };
  for (const auto& c : cases) {
    auto text = format_timestamp_nanos(c.nanos);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(format_rfc3339(c.nanos), c.text);
    auto back = parse_timestamp_nanos(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().display();
    EXPECT_EQ(*back, c.nanos);
  }
  // Ties the constant to the longest text: 19 characters up to the seconds, a point with nine
  // digits, and the Z make 30.
  EXPECT_EQ(std::string(kTimestampTextMax, 'x').size(), format_timestamp_nanos(kMax)->size());
}

TEST(MessageTime, ReadsOffsetsAndLowerCaseLetters) {
  EXPECT_EQ(parse_timestamp_nanos("1970-01-01T01:00:00+01:00").value(), 0u);
  // The local date lies in 1969, yet the instant is 0 once the offset is applied, so the range has
  // to be checked after that step.
  EXPECT_EQ(parse_timestamp_nanos("1969-12-31T23:00:00-01:00").value(), 0u);
  EXPECT_EQ(parse_timestamp_nanos("1970-01-01t00:00:02.25z").value(), 2'250'000'000u);
}

TEST(MessageTime, RefusesMalformedAndOutOfRangeText) {
  // Two cases miss the range by a single nanosecond: one just before 1970, the other ending in 616
  // where the largest value ends in 615. Ten fraction digits are refused, not rounded.
  const char* bad[] = {
      "",
      "1970-01-01",
      "1970-01-01T00:00:00",
      "1970-01-01 00:00:00Z",
      "1970-13-01T00:00:00Z",
      "1970-02-30T00:00:00Z",
      "1970-01-01T24:00:00Z",
      "1970-01-01T00:00:60Z",
      "1970-01-01T00:00:00.Z",
      "1970-01-01T00:00:00.1234567890Z",
      "1970-01-01T00:00:00+0100",
      "1970-01-01T00:00:00Zx",
      "1969-12-31T23:59:59.999999999Z",
      "2554-07-21T23:34:33.709551616Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : bad) {
    auto r = parse_timestamp_nanos(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage) << text;
  }
}

TEST(MessageTime, ClockTimesHaveAtMostSevenFractionDigits) {
  auto now = now_unix_nanos();
  ASSERT_TRUE(now);
  auto text = format_timestamp_nanos(*now).value();
  auto dot = text.find('.');
  if (dot != std::string::npos) {
    // Subtracting 2 takes off the point and the Z, leaving the digit count. Seven digits
    // correspond to steps of 100 ns.
    EXPECT_LE(text.size() - dot - 2, 7u) << text;
  }
}

// A clock that cannot be read is told apart from one set before 1970: the
// first carries the system's error, and neither passes for a time of 0.
TEST(MessageTime, ClockFailuresNameTheirCause) {
  struct Case {
    int code;
    const char* message;
    std::string cause;
  } cases[] = {
      {0, "time went backwards", "system clock is set before 1970"},
      {EINVAL, "failed to read the system clock", std::strerror(EINVAL)},
  };
  for (const Case& c : cases) {
    Error e = message_clock_error(c.code);
    EXPECT_EQ(e.kind(), ErrorKind::Internal) << c.code;
    EXPECT_EQ(e.message(), c.message) << c.code;
    // ElementsAre with one matcher also demands that there is exactly one cause.
    EXPECT_THAT(e.cause_texts(), ::testing::ElementsAre(::testing::HasSubstr(c.cause))) << c.code;
  }
}

}  // namespace
}  // namespace tarnwick
