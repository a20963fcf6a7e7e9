// Text layouts for pool facts the program cannot be made to show on a
// local pool directory (a server that omits metrics, unreadable pools).
#include <gtest/gtest.h>

#include "cli/doctor_report.hpp"
#include "cli/pool_info_report.hpp"
#include "cli/pool_list.hpp"

namespace tarnwick::cli {
using core::PoolInfo;
using core::PoolMetrics;

using api::ValidationReport;
using api::corrupt_pool_report;

namespace {

// The regions tile the file exactly: 4096 slots of 16 bytes make the 65536-byte index, 4096 +
// 65536 = 69632 is where the ring starts, and 69632 + 978944 = 1048576 is the file size. Bounds
// and metrics stay unset, so each test adds just the facts its layout depends on.
PoolInfo sample_info() {
  PoolInfo info;
  info.path = "/srv/pools/orders.tarnwick";
  info.file_size = 1048576;
  info.index_offset = 4096;
  info.index_capacity = 4096;
  info.index_size_bytes = 65536;
  info.ring_offset = 69632;
  info.ring_size = 978944;
  return info;
}

// The count comes from the metrics when they exist and otherwise from the bounds as newest -
// oldest + 1, so 3..7 without metrics gives 5. A metrics count of 0 beside real bounds reads "0
// visible", not "empty", and a count without bounds is printed without a range.
TEST(PoolInfoLayout, MessagesLineAndPercent) {
  struct Case {
    std::optional<std::uint64_t> oldest, newest;
    std::optional<std::uint64_t> metrics_count;
    std::string line;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, 0, "  messages:  empty\n"},
      {3, 7, 5, "  messages:  5 (seq 3..7)\n"},
      {3, 7, 0, "  messages:  0 visible (seq 3..7)\n"},
      {3, 7, std::nullopt, "  messages:  5 (seq 3..7)\n"},
      {std::nullopt, std::nullopt, 4, "  messages:  4\n"},
  };
  for (const auto& c : cases) {
    PoolInfo info = sample_info();
    info.oldest = c.oldest;
    info.newest = c.newest;
    if (c.metrics_count) {
      info.metrics = PoolMetrics{};
      info.metrics->message_count = *c.metrics_count;
    }
    // A substring search keeps the case to its one line; other lines of the text may change
    // without failing here.
    EXPECT_NE(pool_info_text("orders", info, true).find(c.line), std::string::npos) << c.line;
  }
  // The argument is in hundredths of a percent, so 1234 is 12.34 and 5 needs a padding zero to
  // become 0.05.
  EXPECT_EQ(percent_text(5), "0.05");
  EXPECT_EQ(percent_text(1234), "12.34");
  EXPECT_EQ(percent_text(10000), "100.00");
}

TEST(PoolInfoLayout, WithoutMetricsBothLayoutsStopEarly) {
  PoolInfo info = sample_info();
  info.oldest = 1;
  info.newest = 2;
  // True selects the terminal layout, which shortens the path to its last component and rounds to
  // units: 978944 / 1024 = 956K. Utilization and age lines need metrics, so the text ends at the
  // ring line.
  EXPECT_EQ(pool_info_text("https://h:9743/orders", info, true),
            "https://h:9743/orders\n  path:      orders.tarnwick\n  size:      1M\n  messages:  2 (seq 1..2)\n"
            "  index:     4096 slots (64K)\n  ring:      956K\n");
  // False selects the plain layout, with the full path and exact byte counts; it ends at the
  // bounds.
  EXPECT_EQ(pool_info_text("orders", info, false),
            "Pool: orders\nPath: /srv/pools/orders.tarnwick\n"
            "Size: 1048576 bytes (index: offset=4096 slots=4096 bytes=65536, ring: offset=69632 size=978944)\n"
            "Bounds: oldest=1 newest=2 count=2\n");
}

TEST(PoolInfoLayout, BoundAges) {
  // With neither age nor time the result is a lone dash; a time without an age keeps the time.
  // Ages are in milliseconds and round down, so 90'000 is 1m, and fractions of a second are cut
  // from the time.
  EXPECT_EQ(format_bound_age(std::nullopt, std::nullopt), "\u2014");
  EXPECT_EQ(format_bound_age(std::nullopt, "2026-02-02T23:45:00.5Z"), "- (2026-02-02T23:45:00Z)");
  EXPECT_EQ(format_bound_age(90'000, "2026-02-02T23:45:00Z"), "1m ago (2026-02-02T23:45:00Z)");
  PoolInfo info = sample_info();
  info.metrics = PoolMetrics{};
  // Metrics are present but hold no times, and the plain layout then writes "- (-)" where the
  // helper above gives a long dash.
  EXPECT_NE(pool_info_text("o", info, false).find("Oldest: - (-)\n"), std::string::npos);
}

TEST(DoctorLayout, MessagesWhenThePoolCannotBeRead) {
  // The two reports differ in whether any sequence number is known. That alone decides between
  // "seq 4..4" and "empty" in the detail, and between "up to seq 4" and "messages unknown" in the
  // summary.
  ValidationReport corrupt = corrupt_pool_report("/p/x.tarnwick", {"corrupt", "bad", 4, 100}, 4);
  ValidationReport bare = corrupt_pool_report("/p/x.tarnwick", {"corrupt", "bad", std::nullopt, std::nullopt},
                                              std::nullopt);
  ReportPoolStats unreadable;
  EXPECT_EQ(report_messages_detail(corrupt, unreadable), "visible count unavailable (seq 4..4)");
  EXPECT_EQ(report_messages_detail(bare, unreadable), "empty");
  EXPECT_EQ(report_messages_summary(corrupt, unreadable), "up to seq 4");
  EXPECT_EQ(report_messages_summary(bare, unreadable), "messages unknown");
  // A count that was really read wins over what the corrupt report implies, so the sequence range
  // disappears from both texts.
  ReportPoolStats counted{true, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(report_messages_detail(corrupt, counted), "3");
  EXPECT_EQ(report_messages_summary(corrupt, counted), "3 messages");
}

TEST(DoctorLayout, DisplayName) {
  ValidationReport r;
  r.path = "/p/orders.tarnwick";
  r.pool_ref = "orders";
  // A plain name, a path and a missing reference must all lead to the same display name; the last
  // falls back to the report's path.
  EXPECT_EQ(report_display_name(r), "orders");
  r.pool_ref = "/p/orders.tarnwick";
  EXPECT_EQ(report_display_name(r), "orders");
  r.pool_ref.reset();
  EXPECT_EQ(report_display_name(r), "orders");
  // An empty issue list still gives a detail line.
  r.corrupt = true;
  auto lines = validation_report_lines(r, true);
  EXPECT_EQ(lines.back(), "  detail:    corruption detected\n");
  EXPECT_EQ(validation_report_lines(r, false), std::vector<std::string>{"CORRUPT: /p/orders.tarnwick\n"});
}

}  // namespace
}  // namespace tarnwick::cli

namespace tarnwick::cli {
using core::PoolInfo;

namespace {

// The name is what follows the last slash or backslash, less a trailing .tarnwick. A suffix in the
// middle, as in keep.tarnwick.bak, stays.
TEST(PoolListLayout, RemoteEntriesTakeTheirNameFromThePath) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases{
      {"/srv/pools/orders.tarnwick", "orders"},
      {"C:\\pools\\audit.tarnwick", "audit"},
      {"plain", "plain"},
      {"/srv/pools/keep.tarnwick.bak", "keep.tarnwick.bak"},
  };
  for (const auto& c : cases) {
    PoolInfo info;
    info.path = c.path;
    info.file_size = 2048;
    info.oldest = 5;
    info.newest = 9;
    PoolListEntry e = remote_pool_list_entry(info);
    EXPECT_EQ(e.name, c.name);
    EXPECT_FALSE(e.mtime);
    // The cells are name, size, message count, modified and path. The count is 9 - 5 + 1 = 5, the
    // missing mtime becomes "-", and the path stays whole because it does not lie under
    // /elsewhere.
    auto rows = pool_table_rows({e}, true, "/elsewhere", true, false);
    EXPECT_EQ(rows[0], (std::vector<std::string>{c.name, "2K", "5", "-", c.path}));
  }
}

}  // namespace
}  // namespace tarnwick::cli
