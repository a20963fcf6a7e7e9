// follow against the built program: history selection, filters, live
// reads, timeouts, replay pacing, loss accounting, and output that is held
// back on a pipe or a file but never kept from a reader.
#include <gtest/gtest.h>
#include <signal.h>

#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

std::vector<int> followed_numbers(const std::vector<nlohmann::json>& messages) {
  std::vector<int> out;
  for (const auto& m : messages) out.push_back(m["data"]["n"].get<int>());
  return out;
}

std::vector<std::string> follow_args(const std::string& pool, std::vector<std::string> extra) {
  std::vector<std::string> a{"follow", pool, "--format", "json"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Follow, HistorySelectionAndFilters) {
  Pools p;
  std::string lines = numbered(1, 5) + numbered(6, 8, R"(["hot","x"])") + numbered(9, 10, R"(["hot"])");
  p.seed("t", lines);
  p.seed("empty", "");
  struct Case {
    std::string name;
    std::string pool;
    std::vector<std::string> args;
    std::vector<int> expected;
  } cases[] = {
      {"tail 3", "t", {"--tail", "3"}, {8, 9, 10}},
      {"tail beyond retained", "t", {"-n", "100"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"since relative", "t", {"--since", "1h"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"since in the future", "t", {"--since", "2500-01-01T00:00:00Z"}, {}},
      {"one tag", "t", {"--tail", "10", "--tag", "hot"}, {6, 7, 8, 9, 10}},
      {"every tag", "t", {"--tail", "10", "--tag", "hot", "--tag", "x"}, {6, 7, 8}},
      {"where", "t", {"--tail", "10", "--where", ".data.n % 2 == 0"}, {2, 4, 6, 8, 10}},
      {"where and tag", "t", {"--tail", "10", "--tag", "hot", "--where", ".data.n > 7"}, {8, 9, 10}},
      {"every where must pass", "t", {"--tail", "10", "--where", ".data.n > 3", "--where", ".data.n < 6"}, {4, 5}},
      {"where on a missing field", "t", {"--tail", "10", "--where", ".data.kind == \"ping\""}, {}},
      {"tail counts before filters", "t", {"--tail", "3", "--where", ".data.n < 9"}, {8}},
      {"empty pool", "empty", {"--tail", "5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = c.args;
    extra.push_back("--no-follow");
    Outcome r = p.tw(follow_args(c.pool, extra));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(followed_numbers(json_lines(r.out)), c.expected);
    EXPECT_EQ(r.err, "");
  }
  // --one ends after the first match, with history.
  Outcome one = p.tw(follow_args("t", {"--tail", "10", "--tag", "hot", "--one"}));
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(followed_numbers(json_lines(one.out)), std::vector<int>{6});
}

TEST(Follow, HistoryLongerThanOneOutputWriteArrivesWholeAndInOrder) {
  Pools p;
  p.seed("t", numbered(1, 3000), "4M");  // well over 64 KiB of JSON lines
  std::vector<int> all(3000);
  for (int i = 0; i < 3000; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--tail", "3000", "--no-follow"},
        std::vector<std::string>{"--tail", "3000", "--timeout", "200ms"}}) {
    SCOPED_TRACE(extra.back());
    Outcome r = p.tw(follow_args("t", extra));
    EXPECT_EQ(r.code, extra.back() == "--no-follow" ? 0 : 124) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(followed_numbers(json_lines(r.out)), all);
  }

  // Lite3 frames likewise: one "TWK1", then every frame whole and in order.
  Outcome framed = p.tw({"follow", "t", "--tail", "3000", "--no-follow", "--format", "lite3"});
  ASSERT_EQ(framed.code, 0) << framed.err;
  ASSERT_EQ(framed.out.substr(0, 4), "TWK1");
  auto be = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(framed.out[at + static_cast<std::size_t>(i)]);
    return v;
  };
  std::size_t at = 4;
  std::uint64_t expected_seq = 1;
  std::string last_frame;
  while (at + 20 <= framed.out.size()) {
    ASSERT_EQ(be(at, 8), expected_seq);
    const std::size_t length = be(at + 16, 4);
    last_frame = framed.out.substr(at, 20 + length);
    at += 20 + length;
    ++expected_seq;
  }
  EXPECT_EQ(at, framed.out.size());
  EXPECT_EQ(expected_seq, 3001u);
  EXPECT_EQ("TWK1" + last_frame, p.tw({"fetch", "t", "3000", "--format", "lite3"}).out);
}

TEST(Follow, OptionAndFilterErrors) {
  Pools p;
  p.seed("t", numbered(1, 2));
  const Refusal cases[] = {
      {{"t", "--no-follow"}, "--no-follow requires --tail or --since",
       "Select retained history with --tail N or --since TIME."},
      {{"t", "--no-follow", "--tail", "0"}, "--no-follow requires --tail or --since", ""},
      {{"t", "--replay=-1", "--tail", "1"}, "--replay speed must be non-negative",
       "Use --replay 1 for realtime, --replay 2 for 2x, --replay 0 for no delay."},
      {{"t", "--replay", "inf", "--tail", "1"}, "--replay speed must be a finite number", ""},
      {{"t", "--replay", "nan", "--tail", "1"}, "--replay speed must be a finite number", ""},
      {{"t", "--replay", "1"}, "--replay requires --tail or --since",
       "Replay needs historical messages. Use --tail N or --since DURATION."},
      {{"t", "--where", ".data.n >"}, "invalid filter expression", ""},
      {{"t", "--where", "select(.data.n)"}, "invalid filter expression", ""},
      {{"t", "--tail", "2", "--no-follow", "--where", ".data.n"}, "filter expression must yield booleans",
       "Expression `.data.n` yielded non-boolean value: 1"},
      {{"t", "--timeout", "soon"}, "", ""},
      {{"udp://127.0.0.1:9/t", "--create"}, "UDP follow does not support --create, --replay, or --no-notify", ""},
      {{"http://127.0.0.1:9/t", "--create"}, "remote follow does not support --create",
       "Create remote pools with server-side tooling, then rerun follow."},
      {{"missing", "--tail", "2", "--tag", "a b", "--no-follow"}, "not found",
       "Pool is missing. Retry with exact command: tarnwick follow missing --create --tail 2 --tag \"a b\" "
       "--no-follow --format json",
       3},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.args[1]);
    expect_refusal(p.tw(follow_args(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()))), c);
  }
  Outcome raw = p.tw({"follow", "t", "--format", "lite3-raw"});
  EXPECT_EQ(raw.code, 2);
  EXPECT_NE(raw.err.find("follow does not support --format lite3-raw"), std::string::npos);
}

TEST(Follow, TailOfAWrappedPoolIsTheSameWhateverTheIndexHolds) {
  Pools p;
  // The index holds none, fewer than and all of the retained messages.
  for (const std::string cap : {"0", "3", "2048"}) {
    const std::string pool = "i" + cap;
    ASSERT_EQ(p.tw({"pool", "create", pool, "--size", "128K", "--index-capacity", cap}).code, 0);
    write_text(p.file("seed.jsonl"), numbered(1, 1500));
    ASSERT_EQ(p.tw({"feed", pool, "-f", p.file("seed.jsonl").string()}).code, 0);
    // Read from the oldest message on, which walks the ring from the tail.
    const std::vector<int> all = followed_numbers(p.history(pool));
    ASSERT_GT(all.front(), 1);  // wrapped
    for (std::size_t n : {1u, 3u, 40u, 100000u}) {
      SCOPED_TRACE(pool + " --tail " + std::to_string(n));
      Outcome r = p.tw(follow_args(pool, {"--tail", std::to_string(n), "--no-follow"}));
      EXPECT_EQ(r.code, 0) << r.err;
      const std::size_t k = std::min(n, all.size());
      EXPECT_EQ(followed_numbers(json_lines(r.out)), std::vector<int>(all.end() - static_cast<std::ptrdiff_t>(k), all.end()));
    }
  }
}

TEST(Follow, LiveReadShowsOnlyNewMessagesOfAWrappedPool) {
  Pools p;
  p.seed("t", numbered(1, 3000), "64K");  // wrapped many times over
  const auto newest = p.history("t").back()["seq"].get<std::uint64_t>();
  Proc follower(p.args(follow_args("t", {"--one", "--timeout", "10s"})));
  int n = 10000;
  for (int i = 0; i < 400 && !follower.exited(); ++i) {
    ASSERT_EQ(p.tw({"feed", "t", "--data", "{\"n\":" + std::to_string(++n) + "}"}).code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Outcome r = follower.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  auto got = json_lines(r.out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0]["seq"].get<std::uint64_t>(), newest);
  EXPECT_GT(got[0]["data"]["n"].get<int>(), 10000);
}

TEST(Follow, TimeoutAndClosedStdout) {
  Pools p;
  p.seed("t", numbered(1, 3));
  Outcome idle = p.tw(follow_args("t", {"--timeout", "200ms"}));
  EXPECT_EQ(idle.code, 124);
  EXPECT_EQ(idle.out, "");
  EXPECT_EQ(idle.err, "");  // no timeout line off a terminal, and none for json
  // History is printed and then the inactivity timeout still ends the run.
  Outcome after = p.tw(follow_args("t", {"--tail", "1", "--timeout", "200ms"}));
  EXPECT_EQ(after.code, 124);
  EXPECT_EQ(followed_numbers(json_lines(after.out)), std::vector<int>{3});

  Outcome closed = run(p.args(follow_args("t", {"--tail", "3", "--timeout", "5s"})), "", true);
  EXPECT_EQ(closed.code, 0);
  EXPECT_EQ(closed.err, "");
}

TEST(Follow, Lite3OutputPassesStoredPayloadsThrough) {
  Pools p;
  p.seed("t", R"({"meta":{"tags":["a"]},"data":{"f":0.1,"s":"\u00e9"}})" "\n" + numbered(2, 3));
  Outcome framed = p.tw({"follow", "t", "--tail", "3", "--no-follow", "--format", "lite3"});
  ASSERT_EQ(framed.code, 0) << framed.err;
  std::string expected = "TWK1";
  for (int seq = 1; seq <= 3; ++seq) {
    Outcome one = p.tw({"fetch", "t", std::to_string(seq), "--format", "lite3"});
    expected += one.out.substr(4);
  }
  EXPECT_EQ(framed.out, expected);
  // With a filter the same bytes come out for the messages that pass.
  Outcome filtered = p.tw({"follow", "t", "--tail", "3", "--no-follow", "--format", "lite3", "--tag", "a"});
  Outcome first = p.tw({"fetch", "t", "1", "--format", "lite3"});
  EXPECT_EQ(filtered.out, first.out);
  // --since applies to Lite3 output without other filters.
  Outcome none = p.tw({"follow", "t", "--since", "2500-01-01T00:00:00Z", "--no-follow", "--format", "lite3"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(Follow, ReplayKeepsTheGapsBetweenMessages) {
  Pools p;
  p.seed("t", numbered(1, 1));
  // A gap long enough that start-up cost (slow under sanitizers) cannot hide it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_EQ(p.tw({"feed", "t", R"({"data":{"n":2}})"}).code, 0);
  auto elapsed = [&](const std::string& speed) {
    auto start = std::chrono::steady_clock::now();
    Outcome r = p.tw(follow_args("t", {"--tail", "2", "--replay", speed}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(followed_numbers(json_lines(r.out)), (std::vector<int>{1, 2}));
    return std::chrono::steady_clock::now() - start;
  };
  const auto paced = elapsed("1");
  const auto unpaced = elapsed("0");
  EXPECT_GE(paced, std::chrono::milliseconds(1950));
  // Without pacing the gap is not waited for.
  EXPECT_LT(unpaced + std::chrono::milliseconds(1000), paced);
  // Replay is a finite read: nothing appended later is waited for.
}

const std::vector<std::string> kFollowFormatsAll{"json", "pretty", "yaml", "lite3"};

TEST(Follow, APipeReaderSeesEachMessageWhileTheFollowerWaits) {
  for (const std::string& format : kFollowFormatsAll) {
    SCOPED_TRACE(format);
    Pools p;
    p.seed("t", "{\"data\":{\"m\":\"mark-1\"}}\n");
    Proc follower(p.args({"follow", "t", "--tail", "1", "--timeout", "60s", "--format", format}));
    // Each message is appended only once the one before it is shown, so
    // nothing but the follower's own flush can bring it out.
    for (int i = 1; i <= 3; ++i) {
      const std::string mark = "mark-" + std::to_string(i);
      if (i > 1) {
        ASSERT_EQ(p.tw({"feed", "t", "--data", "{\"m\":\"" + mark + "\"}"}).code, 0);
      }
      ASSERT_TRUE(follower.read_stdout_until([&](const std::string& out) { return out.find(mark) != std::string::npos; }))
          << follower.stdout_so_far();
    }
    ASSERT_FALSE(follower.exited());
    ASSERT_EQ(::kill(follower.pid(), SIGINT), 0);
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.err, "");
    if (format == "json") {
      EXPECT_EQ(json_lines(r.out).size(), 3u) << r.out;
    }
  }
}

TEST(Follow, HeldOutputKeepsItsPlaceAndItsWriteErrors) {
  Pools p;
  p.seed("t", numbered(1, 3));
  // A notice comes after the lines printed before it, where both streams
  // share one destination.
  const std::string where = "def f: f; if .data.n == 1 then true else f end";
  Outcome merged =
      run_redirected(p.args({"follow", "t", "--tail", "3", "--no-follow", "--format", "json", "--where", where}), "2>&1");
  EXPECT_EQ(merged.code, 0) << merged.out;
  auto lines = json_lines(merged.out);
  ASSERT_EQ(lines.size(), 2u) << merged.out;
  EXPECT_EQ(lines[0]["data"]["n"], 1);
  EXPECT_EQ(lines[1]["notice"]["kind"], "filter");

  for (const std::string& format : kFollowFormatsAll) {
    SCOPED_TRACE(format);
    // A full disk is reported, whatever the format.
    Outcome full = run_redirected(p.args({"follow", "t", "--tail", "3", "--no-follow", "--format", format}), "> /dev/full");
    EXPECT_EQ(full.code, 8) << full.err;
    EXPECT_NE(full.err.find("failed to write stdout"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // A reader that has gone ends the run quietly.
    Outcome closed = run(p.args({"follow", "t", "--tail", "3", "--timeout", "5s", "--format", format}), "", true);
    EXPECT_EQ(closed.code, 0) << closed.err;
    EXPECT_EQ(closed.err, "");
  }
}

TEST(Follow, FiniteReadThatLostMessagesReportsTheDropAndExitsOne) {
  Pools p;
  write_text(p.file("more.jsonl"), numbered(5001, 40000));
  struct Case {
    std::string pool;
    bool quiet;
    bool merged;  // standard error goes where standard output goes
  } cases[] = {{"t", false, false}, {"q", true, false}, {"m", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    const bool quiet = c.quiet;
    const std::string& pool = c.pool;
    p.seed(pool, numbered(1, 4000), "1M");
    const auto oldest = p.history(pool).front()["seq"].get<std::uint64_t>();
    // The reader blocks on a small, unread pipe while a writer overwrites
    // everything it has not reached yet.
    std::vector<std::string> a = p.args(follow_args(pool, {"--tail", "1000000", "--no-follow"}));
    if (quiet) a.push_back("--quiet-drops");
    Io io;
    io.pipe_size = 4096;
    if (c.merged) a = redirected_args(a, "2>&1", io);
    Proc reader(a, io);
    // Its first output shows it has started, however slowly it was
    // scheduled; the pipe is full again at once.
    ASSERT_TRUE(reader.read_stdout_until([](const std::string& out) { return !out.empty(); }));
    ASSERT_FALSE(reader.exited());
    ASSERT_EQ(p.tw({"feed", pool, "-f", p.file("more.jsonl").string()}).code, 0);
    Outcome r = reader.wait();
    EXPECT_EQ(r.code, 1) << r.err;
    if (c.merged) {
      // The notice comes after the messages printed before the loss.
      EXPECT_EQ(testing::drop_notices_in_place(r.out).size(), 1u);
      continue;
    }
    auto got = json_lines(r.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front()["seq"].get<std::uint64_t>(), oldest);
    // Nothing appended after the start is printed, and every line is in order.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i]["seq"], got[i - 1]["seq"]);
    EXPECT_LE(got.back()["data"]["n"].get<int>(), 4000);
    if (quiet) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    auto notices = json_lines(r.err);
    ASSERT_EQ(notices.size(), 1u) << r.err;
    auto n = notices[0]["notice"];
    EXPECT_EQ(n["kind"], "drop");
    EXPECT_EQ(n["cmd"], "follow");
    EXPECT_EQ(n["pool"], "t");
    auto count = n["details"]["dropped_count"].get<std::uint64_t>();
    EXPECT_EQ(n["message"], "dropped " + std::to_string(count) + " messages");
    EXPECT_EQ(count + got.size(), 4000 - oldest + 1);
    EXPECT_EQ(n["details"]["next_seen_seq"], 4001);
    EXPECT_TRUE(n["details"]["pool_path"].get<std::string>().ends_with("t.tarnwick"));
  }
}

}  // namespace
}  // namespace tarnwick::streamtest
