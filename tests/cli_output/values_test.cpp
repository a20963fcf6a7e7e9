/*
 * Checks how option text becomes sizes, times, durations and durability modes, and how such
 * values, paths and tables are turned back into readable text. Most tests walk a table of inputs
 * and expected results. Refused options are compared through expect_usage, which fixes the error
 * kind, message and hint together. The time tests also feed formatted timestamps back into
 * parse_since, tying the writer and the parser to each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/durability_option.hpp"
#include "cli/output_support.hpp"
#include "cli/unit_values.hpp"
#include "core/rfc3339.hpp"
#include "support/child_capture.hpp"

namespace tarnwick::cli {
using core::CauseType;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::format_timestamp_nanos;
using core::now_unix_nanos;

namespace {

// The ctx text is printed when a check fails, so inside a loop it names the input that went wrong.
void expect_usage(const Error& e, std::string_view message, std::string_view hint, std::string_view ctx) {
  EXPECT_EQ(e.kind(), ErrorKind::Usage) << ctx;
  EXPECT_EQ(e.message(), message) << ctx;
  EXPECT_EQ(e.hint(), hint) << ctx;
}

TEST(ParseSize, AcceptedValues) {
  struct Case {
    std::string text;
    std::uint64_t bytes;
  };
  // Suffixes are powers of 1024 in either case, so 64M is 64 * 1048576 = 67108864. Space is
  // allowed around the text and before the suffix, including Unicode spaces such as U+00A0 and
  // U+3000. That literal is split in two because "\xa05" would be read as one longer hex escape.
  // 17179869183G is the largest whole G value below 2^64.
  const Case cases[] = {{"64M", 67108864},
                        {" 64 m ", 67108864},
                        {"0", 0},
                        {"1K", 1024},
                        {"2g", 2147483648ull},
                        {"\xc2\xa0" "5k\xe3\x80\x80", 5120},
                        {"17179869183G", 18446744072635809792ull},
                        {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    auto v = parse_size(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.bytes) << c.text;
  }
}

TEST(ParseSize, RefusalsWithTheirMessagesAndCauses) {
  struct Case {
    std::string text;
    std::string message;
    std::string hint;
    std::string cause;
  };
  // Three failures are kept apart. Without leading digits, as in "+5M", or with digits beyond 64
  // bits, the number itself is invalid and carries a cause. In "5.5M" the number ends at 5 and
  // ".5M" is an unknown suffix. 17179869184G has a valid number, but 2^34 * 2^30 is 2^64, one more
  // than fits.
  const Case cases[] = {
      {"+5M", "invalid size", "Use bytes or K/M/G (e.g. 64M).", "cannot parse integer from empty string"},
      {"-1", "invalid size", "Use bytes or K/M/G (e.g. 64M).", "cannot parse integer from empty string"},
      {"", "invalid size", "Use bytes or K/M/G (e.g. 64M).", "cannot parse integer from empty string"},
      {"18446744073709551616", "invalid size", "Use bytes or K/M/G (e.g. 64M).",
       "number too large to fit in target type"},
      {"99999999999999999999M", "invalid size", "Use bytes or K/M/G (e.g. 64M).",
       "number too large to fit in target type"},
      {"5.5M", "invalid size suffix", "Use K/M/G (e.g. 64M).", ""},
      {"64MB", "invalid size suffix", "Use K/M/G (e.g. 64M).", ""},
      {"64T", "invalid size suffix", "Use K/M/G (e.g. 64M).", ""},
      {"17179869184G", "size overflow", "Use a smaller size value.", ""},
      {"18014398509481984K", "size overflow", "Use a smaller size value.", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_size(c.text);
    ASSERT_FALSE(v) << c.text;
    expect_usage(v.error(), c.message, c.hint, c.text);
    auto causes = v.error().cause_texts();
    if (c.cause.empty()) {
      EXPECT_TRUE(causes.empty()) << c.text;
    } else {
      ASSERT_EQ(causes.size(), 1u) << c.text;
      EXPECT_EQ(causes[0], c.cause);
    }
  }
}

TEST(ParseSince, RelativeAndAbsolute) {
  // Now is 1000 seconds in nanoseconds, small enough to subtract past zero. "5m" gives 1000 - 300
  // = 700 seconds, while "1h" would be negative and stops at 0.
  const std::uint64_t now = 1000000000000;
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  // Absolute times outside the unsigned nanosecond range are clamped: 1969 becomes 0 and the year
  // 9999 becomes the largest value. An offset is subtracted, so 23:45 at +01:00 is 22:45 UTC.
  // Fraction digits after the ninth are cut, not rounded.
  const Case cases[] = {
      {"5m", 700000000000},
      {"0s", now},
      {" 16S ", now - 16000000000},
      {"1h", 0},  // further back than the epoch
      {"99999999999999999d", 0},
      {"2026-02-02T23:45:00Z", 1770075900000000000ull},
      {"2026-02-02t23:45:00+01:00", 1770072300000000000ull},
      {"2026-02-02T23:45:00.123456789123z", 1770075900123456789ull},
      {"1970-01-01T00:00:01.5-00:00", 1500000000},
      {"1969-12-31T23:59:59Z", 0},
      {"9999-12-31T23:59:59Z", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    auto v = parse_since(c.text, now);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // Ten days needs a later now, since going back from 1000 seconds would stop at 0 and prove
  // nothing about the unit.
  auto ten_days = parse_since("10D", 2000000000000000000ull);
  ASSERT_TRUE(ten_days);
  EXPECT_EQ(*ten_days, 2000000000000000000ull - 864000ull * 1000000000ull);
}

TEST(ParseSince, RefusedTexts) {
  // Unlike sizes, a relative time may not have a space before its unit. "99999999999999999999s" is
  // refused because the number does not fit in 64 bits, whereas the accepted 99999999999999999d
  // fits and overflows only when multiplied.
  for (std::string text : {"5 m", "5", "m", "+5m", "", "2026-02-30T00:00:00Z", "2026-02-02T24:00:00Z",
                           "2026-02-02T23:45Z", "2026-02-02 23:45:00Z", "2026-02-02T23:45:00", "2026-02-02T23:45:00.Z",
                           "2026-02-02T23:45:00+0100", "2026-02-02T23:45:00Zjunk", "99999999999999999999s"}) {
    auto v = parse_since(text, 1000);
    ASSERT_FALSE(v) << text;
    expect_usage(v.error(), "invalid --since value", "Use RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m.",
                 text);
    ASSERT_TRUE(v.error().source()) << text;
    EXPECT_EQ(v.error().source()->type(), CauseType::TimeParse);
  }
  // February 29 is checked against the year: 2024 is a leap year and 2023 is not.
  EXPECT_TRUE(parse_since("2024-02-29T00:00:00Z", 0));
  EXPECT_FALSE(parse_since("2023-02-29T00:00:00Z", 0));
}

TEST(ParseDuration, UnitsSaturationAndRefusals) {
  struct Case {
    std::string text;
    std::uint64_t ms;
  };
  // 9999999999999999 hours is a readable number whose milliseconds exceed 64 bits, so the result
  // stops at the largest value instead of wrapping to a short wait.
  const Case ok[] = {{"10s", 10000},   {"250ms", 250},
                     {"2h", 7200000},  {"0s", 0},
                     {" 3m ", 180000}, {"9999999999999999h", 18446744073709551615ull}};
  for (const auto& c : ok) {
    auto v = parse_duration(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->count(), c.ms) << c.text;
  }
  // The units are stricter than those of parse_since: upper case and days are refused. These
  // errors carry no source either, while a refused --since value has one.
  for (std::string text : {"10", "10S", "10 s", "1.5s", "ms", "10d", "", "  ", "99999999999999999999h", "-1s", "10MS"}) {
    auto v = parse_duration(text);
    ASSERT_FALSE(v) << text;
    expect_usage(v.error(), "invalid duration", "Use a number plus ms|s|m|h (e.g. 10s).", text);
    EXPECT_FALSE(v.error().source()) << text;
  }
}

TEST(ParseDurability, ExactLowerCaseWords) {
  // Outer spaces are trimmed, but the case must match.
  EXPECT_EQ(parse_durability(" flush "), Durability::Flush);
  EXPECT_EQ(parse_durability("fast"), Durability::Fast);
  for (std::string text : {"FLUSH", "sync", ""}) {
    auto v = parse_durability(text);
    ASSERT_FALSE(v);
    expect_usage(v.error(), "invalid durability", "Use fast or flush.", text);
  }
}

TEST(Clock, TimestampText) {
  struct Case {
    std::uint64_t nanos;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped, and the point goes with them when nothing is left.
  // 2000-02-29 checks the rule that a century divisible by 400 is a leap year. The last entry is
  // the latest instant an unsigned 64-bit count can hold.
  const Case cases[] = {{0, "1970-01-01T00:00:00Z"},
                        {1500000000, "1970-01-01T00:00:01.5Z"},
                        {1000000001, "1970-01-01T00:00:01.000000001Z"},
                        {1770075900000000000ull, "2026-02-02T23:45:00Z"},
                        {951782400000000000ull, "2000-02-29T00:00:00Z"},
                        {18446744073709551615ull, "2554-07-21T23:34:33.709551615Z"}};
  for (const auto& c : cases) {
    auto t = format_timestamp_nanos(c.nanos);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.text);
    // The parser reads every formatted text back to the same instant.
    EXPECT_EQ(parse_since(*t, 0).value(), c.nanos);
  }
  auto now = now_unix_nanos();
  ASSERT_TRUE(now);
  auto text = format_timestamp_nanos(*now);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("Z"));
}

TEST(ReadableSize, Units) {
  struct Case {
    std::uint64_t n;
    std::string text;
  };
  // Exact multiples have no decimal and other values get one. 1280 is 1.25K and prints 1.2K, while
  // 1792 is 1.75K and prints 1.8K, because ties go to the even digit. The unit is chosen before
  // rounding, so 1048575 prints as 1024.0K, not 1M. G is the largest unit.
  const Case cases[] = {{0, "0"},          {1023, "1023"},       {1024, "1K"},          {1536, "1.5K"},
                        {1280, "1.2K"},    {1792, "1.8K"},       {1126, "1.1K"},        {1048575, "1024.0K"},
                        {1048576, "1M"},   {67108864, "64M"},    {1073741824, "1G"},    {1610612736, "1.5G"},
                        {1099511627776ull, "1024G"}, {18446744073709551615ull, "17179869184.0G"}};
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

TEST(ReadableAge, Buckets) {
  struct Case {
    std::optional<std::uint64_t> ms;
    std::string text;
  };
  // Ages are rounded down to the largest unit that fits, so 59999 ms is 59s and 3599999 ms is 59m.
  // Anything under a second is shown as 1s, and weeks are the last step.
  const Case cases[] = {{std::nullopt, "-"},    {0, "1s ago"},        {999, "1s ago"},          {59999, "59s ago"},
                        {60000, "1m ago"},      {3599999, "59m ago"}, {3600000, "1h ago"},      {86399999, "23h ago"},
                        {86400000, "1d ago"},   {604799999, "6d ago"}, {604800000, "1w ago"},  {1209600000, "2w ago"}};
  for (const auto& c : cases) EXPECT_EQ(format_age(c.ms), c.text);
  EXPECT_EQ(format_age_since("not a time"), "-");
  // A time in the future counts as no age at all and shows the smallest value. The age of 1970
  // grows with the clock, so the checks after this look at the ending alone.
  EXPECT_EQ(format_age_since("9999-01-01T00:00:00Z"), "1s ago");
  EXPECT_EQ(format_age_since("1970-01-01T00:00:00Z").back(), 'o');
  EXPECT_TRUE(format_age_since("1970-01-01T00:00:00Z").ends_with("w ago"));
}

TEST(ReadableTime, SystemTimeAndNormalizedText) {
  EXPECT_EQ(format_system_time(5, 120000000), "1970-01-01T00:00:05.12Z");
  EXPECT_EQ(format_system_time(5, 0), "1970-01-01T00:00:05Z");
  EXPECT_EQ(format_system_time(-1, 0), std::nullopt);
  EXPECT_EQ(format_system_time(253402300800, 0), std::nullopt);  // year 10000
  ASSERT_TRUE(now_rfc3339());
  EXPECT_TRUE(now_rfc3339()->ends_with("Z"));

  struct Case {
    std::string in;
    std::string out;
  };
  // Times are moved to UTC and lose their fraction: 12:30:45.987 at +02:00 becomes 10:30:45Z. Text
  // that is not a time is just trimmed. In the last two rows the move to UTC would land before
  // year 0 or in year 10000, so the original text is kept.
  const Case cases[] = {{"   ", "-"},
                        {"", "-"},
                        {"2024-05-01T12:30:45.987+02:00", "2024-05-01T10:30:45Z"},
                        {" 2024-05-01T00:30:45-01:30 ", "2024-05-01T02:00:45Z"},
                        {"  hello world ", "hello world"},
                        {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},  // leaves the years shown
                        {"9999-12-31T23:30:00-01:00", "9999-12-31T23:30:00-01:00"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_timestamp_text(c.in), c.out) << c.in;
}

TEST(ReadablePath, DirectoriesAndPathsUnderBase) {
  auto cwd = std::filesystem::current_path();
  const char* old_home = std::getenv("HOME");
  // The value is copied before setenv runs, because changing the variable may invalidate the
  // pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(display_dir_path(cwd / "pools"), "./pools/");
  EXPECT_EQ(display_dir_path("/home/someone/.tarnwick/pools"), "~/.tarnwick/pools/");
  // The home directory itself is shown in full, and "~" is used just for paths below it. A closing
  // slash is added where missing and not doubled where present.
  EXPECT_EQ(display_dir_path("/home/someone"), "/home/someone/");
  EXPECT_EQ(display_dir_path("/elsewhere/x/"), "/elsewhere/x/");
  EXPECT_EQ(display_dir_path("/elsewhere/x\x1b"), "/elsewhere/x\\u{1b}/");
  ::unsetenv("HOME");
  EXPECT_EQ(display_dir_path("/home/someone/p"), "/home/someone/p/");
  // Restores HOME for later tests in the same process. If it was unset at the start, the unsetenv
  // above already leaves it that way. The checks between use EXPECT, which does not leave the test
  // early, so this line is reached even when one fails.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(display_path_under("/d/pools/a.tarnwick", std::filesystem::path("/d/pools")), "a.tarnwick");
  EXPECT_EQ(display_path_under("/d/pools", std::filesystem::path("/d/pools")), "/d/pools");
  EXPECT_EQ(display_path_under("/other/a", std::filesystem::path("/d/pools")), "/other/a");
  EXPECT_EQ(display_path_under("/d/pools/a", std::nullopt), "/d/pools/a");
  // The base is compared by whole path parts, so "/d/poolsx" is not under "/d/pools" although the
  // text starts the same.
  EXPECT_EQ(display_path_under("/d/poolsx/a", std::filesystem::path("/d/pools")), "/d/poolsx/a");
}

TEST(Table, PaddedColumnsEscapedCells) {
  // A missing cell is filled with spaces to its column's width, so the row ends in six blanks
  // under STATUS. The last column is padded too.
  EXPECT_EQ(table_text({"NAME", "STATUS"}, {{"a"}}), "NAME  STATUS\na     " + std::string(6, ' ') + "\n");
  EXPECT_EQ(table_text({}, {{"x"}}), "\n");
  // Widths are measured after escaping, where "line\nfeed" takes ten places, and in characters
  // instead of bytes, so the two-byte "é" gets one space to match "vv". A cell beyond the headers
  // is dropped.
  EXPECT_EQ(table_text({"K", "V"}, {{"line\nfeed", "é", "ignored"}, {"b", "vv"}}),
            "K           V \n"
            "line\\nfeed  é \n"
            "b           vv\n");
  auto r = testing::run_in_child([] { return render_table({"A"}, {{"x"}}) ? 0 : 1; });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "A\nx\n");
}

}  // namespace
}  // namespace tarnwick::cli
