// The local-pool sink over a real pool file: what is stored, what the echo
// gets, and how failures come back.
#include "api/messages.hpp"
#include "fixtures.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::ErrorKind;
using core::Pool;
using core::Result;
using core::create_pool_file;
using core::format_timestamp_nanos;
using core::snapshot_header;

using api::get_frame;

namespace {

using testing::message_of;
using testing::ScriptedSource;

// Members are built in the order declared and destroyed in reverse. The directory therefore exists
// when the pool's initializer forms its path, and the pool goes away before the directory does.
struct LocalPool {
  tarnwick::testing::TempDir dir;
  Pool pool = *create_pool_file(dir / "p.tarnwick", {1'048'576, std::nullopt});
};

TEST(LocalSink, StoresEachMessageWithTheRecordTheEchoShows) {
  LocalPool local;
  std::vector<StoredMessage> seen;
  auto append = local_append_payload(local.pool, Durability::Fast, RetryPolicy{3, DurationMs(1)});
  // Wraps the real sink so the test can look at each stored record. A failed append is passed on
  // as it is and leaves nothing in `seen`.
  AppendPayload recording = [&](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
    auto stored = append(payload);
    if (stored) seen.push_back(*stored);
    return stored;
  };
  // The first message names its own seq and time and has its data members out of order, so the
  // checks below can tell stored values from input ones. The second has no meta at all.
  ScriptedSource src({R"({"seq":99,"time":"2001-01-01T00:00:00Z","meta":{"tags":["t"]},"data":{"b":2,"a":1}}
{"data":{}})"});
  auto n = read_message_stream(src, {}, recording);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(seen.size(), 2u);
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    SCOPED_TRACE(seq);
    // Sequence numbers start at 1 in a new pool, so message 1 is at index 0.
    const auto& s = seen[seq - 1];
    auto frame = get_frame(local.pool, seq);
    ASSERT_TRUE(frame) << frame.error().display();
    // The pool's sequence number and time, not the ones given on input.
    EXPECT_EQ(s.seq, seq);
    EXPECT_EQ(s.time_ns, frame->time);
    EXPECT_EQ(s.wire["seq"], seq);
    EXPECT_EQ(s.wire["time"], *format_timestamp_nanos(frame->time));
  }
  EXPECT_EQ(seen[0].wire["meta"], nlohmann::json::parse(R"({"tags":["t"]})"));
  EXPECT_EQ(seen[0].wire["data"].dump(), R"({"a":1,"b":2})");
  // A message without meta is echoed with an empty tags array, not with tags left out.
  EXPECT_EQ(seen[1].wire["meta"]["tags"], nlohmann::json::array());
}

TEST(LocalSink, FailureOtherThanBusyIsNotRetried) {
  LocalPool local;
  int sleeps = 0;
  const std::vector<std::uint8_t> not_a_message = {0x06, 0, 0, 0};
  // Runs once with no policy and once with one that would allow retries. `sleeps` is shared by
  // both runs, so the zero below covers both.
  for (auto policy : {std::optional<RetryPolicy>(), std::optional<RetryPolicy>(RetryPolicy{5, DurationMs(1)})}) {
    auto r = append_local_with_retry(policy, Durability::Flush, local.pool, not_a_message,
                                     [&](DurationMs) { ++sleeps; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_FALSE(r.error().hint());
  }
  EXPECT_EQ(sleeps, 0);
  auto header = snapshot_header(local.pool);
  ASSERT_TRUE(header);
  // Zero is what a pool reports while nothing has been stored in it, so neither attempt left a
  // message behind.
  EXPECT_EQ(header->newest_seq, 0u);
}

TEST(LocalSink, FailureMidStreamKeepsTheMessagesBefore) {
  LocalPool local;
  // The third message fails on its data. The count of 2 at the end shows that the first two stay
  // stored and that the valid fourth one is not reached.
  ScriptedSource src({R"({"data":{"n":1}} {"data":{"n":2}} {"data":5} {"data":{"n":4}})"});
  auto n = read_message_stream(src, {}, local_append_payload(local.pool, Durability::Fast));
  ASSERT_FALSE(n);
  EXPECT_EQ(message_of(n.error()), "data must be object");
  auto header = snapshot_header(local.pool);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->newest_seq, 2u);
}

}  // namespace
}  // namespace tarnwick::cli
