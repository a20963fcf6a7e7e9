/*
 * Compares the JSON built from a PoolInfo with exact dumped text, so key order, number text and
 * nulls all count. The tests start from the same sample pool and set just the fields they are
 * about. They pass through optional bounds and metrics, the percent conversion and path bytes that
 * JSON cannot hold.
 */
#include <gtest/gtest.h>

#include "pool_info_json/pool_info_json.hpp"

namespace tarnwick {
using core::PoolInfo;
using core::PoolMetrics;

namespace {

// The figures fit together: the index ends at 4096 + 64 = 4160, where the ring starts, and 4160 +
// 4032 = 8192 is the file size.
PoolInfo sample() {
  PoolInfo info;
  info.path = "/pools/a.tarnwick";
  info.file_size = 8192;
  info.index_offset = 4096;
  info.index_capacity = 4;
  info.index_size_bytes = 64;
  info.ring_offset = 4160;
  info.ring_size = 4032;
  return info;
}

TEST(PoolInfoJson, EmptyPoolWithoutMetrics) {
  // Absent metrics drop their key altogether, while absent bounds still give an empty object.
  EXPECT_EQ(pool_info_json::pool_info_json("", sample()).dump(),
            R"({"bounds":{},"file_size":8192,"index_capacity":4,"index_offset":4096,"index_size_bytes":64,)"
            R"("name":"","path":"/pools/a.tarnwick","ring_offset":4160,"ring_size":4032})");
}

TEST(PoolInfoJson, UsedPercentText) {
  // The count of hundredths becomes a percent with no padding zeros beyond one decimal: 3330 gives
  // 33.3 and 10000 gives 100.0.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1234, "12.34"}, {1, "0.01"}, {10000, "100.0"}, {0, "0.0"}, {3333, "33.33"}, {3330, "33.3"}};
  for (auto [hundredths, text] : cases) {
    PoolInfo info = sample();
    info.metrics = PoolMetrics{};
    info.metrics->used_percent_hundredths = hundredths;
    auto j = pool_info_json::pool_info_json("a", info);
    EXPECT_EQ(j["metrics"]["utilization"]["used_percent"].dump(), text);
    // A reader gets the hundredths back by rounding.
    EXPECT_EQ(static_cast<std::uint64_t>(std::llround(j["metrics"]["utilization"]["used_percent"].get<double>() * 100)),
              hundredths);
  }
}

TEST(PoolInfoJson, MetricsAndBoundsComplete) {
  PoolInfo info = sample();
  info.oldest = 2;
  info.newest = 5;
  // 300 of the 4032 ring bytes are used, which is 7.44 percent, so 744 hundredths; 3732 are free.
  // Sequences 2 to 5 span four messages.
  info.metrics = PoolMetrics{4, 4, 300, 3732, 744, {"t1", "t2", 10, 1}};
  EXPECT_EQ(pool_info_json::pool_info_json("a", info)["metrics"].dump(),
            R"({"age":{"newest_age_ms":1,"newest_time":"t2","oldest_age_ms":10,"oldest_time":"t1"},)"
            R"("message_count":4,"seq_span":4,"utilization":{"free_bytes":3732,"used_bytes":300,"used_percent":7.44}})");
  EXPECT_EQ(pool_info_json::pool_info_json("a", info)["bounds"].dump(), R"({"newest":5,"oldest":2})");
  // Metrics without times keep all four age keys and set them to null.
  info.metrics = PoolMetrics{};
  EXPECT_EQ(pool_info_json::pool_info_json("a", info)["metrics"]["age"].dump(),
            R"({"newest_age_ms":null,"newest_time":null,"oldest_age_ms":null,"oldest_time":null})");
}

TEST(PoolInfoJson, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The byte FF cannot occur in UTF-8 and turns into EF BF BD, the encoding of U+FFFD. The literal
  // is split before "a" because a hex escape would otherwise take that letter as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"/p/caf\xC3\xA9.tarnwick", "/p/caf\xC3\xA9.tarnwick"},
      {"/p/\xFF" "a", "/p/\xEF\xBF\xBD" "a"},
      {"/p/\xF0\x9F\x98\x80", "/p/\xF0\x9F\x98\x80"},
  };
  for (const auto& [raw, shown] : cases) {
    PoolInfo info = sample();
    info.path = raw;
    EXPECT_EQ(pool_info_json::pool_info_json("a", info)["path"].get<std::string>(), shown);
    // By default nlohmann's dump() throws on invalid UTF-8, so the replacement has to happen
    // before the value is dumped.
    EXPECT_NO_THROW((void)pool_info_json::pool_info_json("a", info).dump());
  }
}

}  // namespace
}  // namespace tarnwick
