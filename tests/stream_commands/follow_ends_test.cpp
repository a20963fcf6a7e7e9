// How follow ends when something outside it does not: a writer stopped
// while it holds the pool's lock, Ctrl-C during a wait or a long filter, and
// a replay whose messages the ring overwrites while it waits for their time.
#include <signal.h>

#include "api/message.hpp"
#include "core/pool.hpp"
#include "platform/clock.hpp"
#include "stream_commands/ends_support.hpp"

namespace tarnwick::streamtest {
using core::Durability;
using core::Pool;
using core::append_frame;
using core::snapshot_header;

using api::PayloadEncoder;

namespace {

TEST(FollowEnds, TheTimeoutEndsAWaitForAStoppedWritersLock) {
  // Stopped before follow opens the pool, and while follow waits for more
  // after printing the message already there.
  for (bool while_following : {false, true}) {
    SCOPED_TRACE(while_following);
    Pools p;
    p.seed("t", numbered(1, 1));
    std::optional<StoppedWriter> writer;
    if (!while_following) writer.emplace(pool_path(p, "t"), false);
    Proc follower(p.args({"follow", "t", "--tail", "1", "--timeout", "1s", "--format", "json"}));
    if (while_following) {
      ASSERT_TRUE(follower.read_stdout_until(has_line));
      writer.emplace(pool_path(p, "t"), true);
    }
    ASSERT_TRUE(writer->stopped());
    ASSERT_TRUE(ends_within(follower, std::chrono::seconds(20)));
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 124) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), while_following ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(FollowEnds, CtrlCEndsTheRunWith130) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool stopped_writer;
    bool shows_message;
  } cases[] = {
      // Waiting for more after the message already there.
      {"idle", {}, false, true},
      // Deciding a filter that would run for minutes.
      {"filter", {"--where", "last(range(0; 1e10)) > 0"}, false, false},
      // Waiting, without a timeout, for the lock of a writer that is stopped.
      {"lock", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pools p;
    p.seed("t", numbered(1, 1));
    std::optional<StoppedWriter> writer;
    if (c.stopped_writer) {
      writer.emplace(pool_path(p, "t"), false);
      ASSERT_TRUE(writer->stopped());
    }
    std::vector<std::string> a{"follow", "t", "--tail", "1", "--format", "json"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Proc follower(p.args(a));
    const pid_t pid = follower.pid();
    if (c.name == "idle") {
      ASSERT_TRUE(follower.read_stdout_until(has_line));
    } else if (c.name == "filter") {
      // Once the handler is in place only the pool's opening is left before
      // the filter: this much more CPU time is the filter running.
      ASSERT_TRUE(eventually([&] { return catches_interrupt(pid); }));
      const std::uint64_t ready = run_time_ns(pid);
      ASSERT_TRUE(eventually([&] { return run_time_ns(pid) > ready + 300 * kMs; }));
    } else {
      ASSERT_TRUE(eventually([&] { return waits_for_lock(pid); }));
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(ends_within(follower, std::chrono::seconds(10)));
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), c.shows_message ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

void append_at(Pool& pool, int n, std::uint64_t time_ns) {
  PayloadEncoder encoder;
  ASSERT_TRUE(encoder.encode_text(std::span<const std::string>{}, "{\"n\":" + std::to_string(n) + "}"));
  ASSERT_TRUE(append_frame(pool, encoder.payload(), time_ns, Durability::Fast));
}

TEST(FollowEnds, AReplayReportsMessagesOverwrittenWhileItWaits) {
  Pools p;
  Pool pool = testing::make_ring_pool(pool_path(p, "t"), 8192);
  const std::uint64_t start = platform::message_clock_now_ns().value();
  append_at(pool, 1, start);
  for (int n = 2; n <= 5; ++n) append_at(pool, n, start + 1'500 * kMs);
  Proc reader(p.args({"follow", "t", "--tail", "5", "--replay", "1", "--format", "json"}));
  // The first message is shown at once; the reader then waits 1.5 s for the
  // time of the second, while a writer overwrites the whole ring.
  ASSERT_TRUE(reader.read_stdout_until(has_line));
  for (int n = 6; n <= 200; ++n) append_at(pool, n, start + 1'500 * kMs);
  ASSERT_GT(snapshot_header(pool).value().oldest_seq, 5u);
  Outcome r = reader.wait();
  EXPECT_EQ(r.code, 1) << r.err;
  // The second message may have been read before the writer got to it;
  // none after it was, so they are lost up to the end of the read.
  auto shown = json_lines(r.out);
  ASSERT_GE(shown.size(), 1u);
  ASSERT_LE(shown.size(), 2u) << r.out;
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i]["seq"], i + 1);
  auto notices = json_lines(r.err);
  ASSERT_EQ(notices.size(), 1u) << r.err;
  auto details = notices[0]["notice"]["details"];
  EXPECT_EQ(details["dropped_count"], 5 - shown.size());
  EXPECT_EQ(details["last_seen_seq"], shown.size());
  EXPECT_EQ(details["next_seen_seq"], 6);
}

}  // namespace
}  // namespace tarnwick::streamtest
