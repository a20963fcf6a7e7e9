// The UDP client against the real `serve --udp --udp-follow` on 127.0.0.1:
// appends that land, follows from each start, and a lossy relay between the
// follower and the server.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/rfc3339.hpp"
#include "stream_commands/stream_run.hpp"
#include "support/serve_fixture.hpp"
#include "udp_client/udp_peer.hpp"
#include "udp_input/udp_peer.hpp"

namespace tarnwick::udptest {
namespace {

using namespace std::chrono_literals;
using streamtest::json_lines;
using testing::Io;
using testing::Outcome;
using testing::Proc;
using testing::seqs_written_since;

// Tests the UDP commands end to end: a real server with UDP input and follow enabled runs beside
// the built client program. UdpServer starts it on a port chosen by the system, reads that port
// once the server is ready, and stops it on destruction. Its tw runs commands in the same pool
// directory as the server, so a test can fill or read a pool through its file and compare that
// with what travels over UDP. The member order matters: env_ comes before server_, which is built
// from it.
class UdpServer {
 public:
  UdpServer() : server_(env_, testing::loopback_serve_options({"--udp=127.0.0.1:0", "--udp-follow"})) {
    EXPECT_TRUE(server_.ready());
    port_ = server_.udp_port();
  }
  ~UdpServer() { server_.stop(); }

  std::string ref(const std::string& pool) const { return "udp://127.0.0.1:" + std::to_string(port_) + "/" + pool; }
  std::uint16_t port() const { return port_; }
  Outcome tw(std::vector<std::string> args, const std::string& stdin_file = "") const {
    // --dir goes in front of the command and points at the directory of the served pools.
    args.insert(args.begin(), {"--dir", env_.pools().string()});
    return testing::run_tarnwick(args, Io{stdin_file});
  }
  // The messages of the local pool, read from its file.
  std::vector<nlohmann::json> history(const std::string& pool) const {
    // The tail count is far above what these tests write, so it selects the whole pool.
    return json_lines(tw({"follow", pool, "--tail", "1000000", "--no-follow", "--format", "json"}).out);
  }
  // Waits until the local pool holds `count` messages.
  bool holds(const std::string& pool, std::size_t count) const {
    // A UDP send returns without knowing that the message is stored, so the pool is read again
    // every 20 ms, for up to 10 s. More than `count` messages also satisfy the wait.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (history(pool).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  const testing::ServeEnv& env() const { return env_; }

 private:
  testing::ServeEnv env_;
  testing::Server server_;
  std::uint16_t port_ = 0;
};

TEST(UdpServerClient, FeedAppendsLandInTheServedPool) {
  UdpServer s;
  // Created beforehand because a UDP feed cannot create a pool.
  ASSERT_EQ(s.tw({"pool", "create", "events"}).code, 0);
  const std::string lines = streamtest::numbered(1, 20, R"(["udp"])");
  auto file = s.env().pools() / "in.jsonl";
  streamtest::write_text(file, lines);
  Outcome r = s.tw({"feed", s.ref("events"), "-f", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(s.holds("events", 20));
  auto stored = s.history("events");
  // holds() accepts more than 20, so the exact count is checked as well to catch a message stored
  // twice.
  ASSERT_EQ(stored.size(), 20u);
  // Loopback keeps the order of one sender's datagrams.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(stored[i]["data"]["n"], i + 1);
    EXPECT_EQ(stored[i]["meta"]["tags"], nlohmann::json::array({"udp"}));
  }
}

TEST(UdpServerClient, FollowGetsExactlyTheSelectedMessages) {
  UdpServer s;
  ASSERT_EQ(s.tw({"pool", "create", "events"}).code, 0);
  auto file = s.env().pools() / "in.jsonl";
  streamtest::write_text(file, streamtest::numbered(1, 10));
  // Fed through the local pool, so that no UDP loss can change the history the follows are
  // compared with.
  ASSERT_EQ(s.tw({"feed", "events", "-f", file.string()}).code, 0);
  const auto stored = s.history("events");
  const std::string since = stored[6]["time"];
  std::vector<std::uint64_t> times;
  for (const auto& m : stored) times.push_back(core::parse_timestamp_nanos(m["time"].get<std::string>()).value());
  // Neighbouring messages may share a timestamp, and --since selects by time. The expected list is
  // therefore worked out from the stored times, starting at the seventh message (index 6), instead
  // of being fixed as 7 through 10.
  const std::vector<std::uint64_t> from_since = seqs_written_since(times, times[6]);
  ASSERT_EQ(from_since.back(), 10u);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> seqs;
  };
  // A tail of 50 over 10 messages gives all of them. In the last row the tail is taken first and
  // the filter second: 6 to 10, then the even ones. The other order would give 2, 4, 6, 8, 10.
  const std::vector<Case> cases = {
      {{"--tail", "3", "--no-follow"}, {8, 9, 10}},
      {{"--tail", "50", "--no-follow"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{"--since", since, "--no-follow"}, from_since},
      {{"--tail", "5", "--no-follow", "--where", ".data.n % 2 == 0"}, {6, 8, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"follow", s.ref("events"), "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = s.tw(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(seqs_of(r.out), c.seqs) << c.args[0];
  }
}

TEST(UdpServerClient, LiveFollowFromNewSeesOnlyLaterMessages) {
  UdpServer s;
  ASSERT_EQ(s.tw({"pool", "create", "events"}).code, 0);
  // Stored before the follow starts, so it must not be printed.
  ASSERT_EQ(s.tw({"feed", "events", "--data", R"({"n":1})"}).code, 0);
  Proc follow({"--dir", s.env().pools().string(), "follow", s.ref("events"), "--format", "json", "--one"}, Io{});
  // The subscription has begun once the follower holds its socket; feed
  // until the follower prints (each try is a new message).
  bool printed = false;
  for (int i = 2; i < 200 && !printed; ++i) {
    ASSERT_EQ(s.tw({"feed", "events", "--data", "{\"n\":" + std::to_string(i) + "}"}).code, 0);
    printed = follow.read_stdout_until([](const std::string& out) { return !out.empty(); }, 100ms);
  }
  ASSERT_TRUE(printed);
  Outcome r = follow.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  // How many tries came before the subscription is not known, so the test only rules out sequence
  // 1, the message from before.
  EXPECT_GT(lines[0]["seq"].get<std::uint64_t>(), 1u);
}

TEST(UdpServerClient, RelayLossIsReportedAndNothingIsPrintedTwice) {
  UdpServer s;
  ASSERT_EQ(s.tw({"pool", "create", "events"}).code, 0);
  auto file = s.env().pools() / "in.jsonl";
  streamtest::write_text(file, streamtest::numbered(1, 60));
  ASSERT_EQ(s.tw({"feed", "events", "-f", file.string()}).code, 0);
  using Fate = LossyRelay::Fate;
  // The first match wins: 10 fits both % 7 == 3 and % 5 == 0 and is dropped. 60 is let through at
  // the top, or % 5 would send it twice. Sequences such as 12 and 23 come late.
  auto fate = [](std::uint64_t seq) {
    if (seq == 60) return Fate::Pass;
    if (seq % 7 == 3) return Fate::Drop;
    if (seq % 5 == 0) return Fate::Twice;
    if (seq % 11 == 1) return Fate::Late;
    return Fate::Pass;
  };
  LossyRelay relay(s.port(), fate);
  Outcome r = s.tw({"follow", relay.ref("events"), "--tail", "60", "--no-follow", "--format", "json"});
  // Gaps without a retention loss end a finite read with 1.
  EXPECT_EQ(r.code, 1) << r.err;
  const auto printed = seqs_of(r.out);
  // Starts with all 60 and loses each printed one, so what is left is what the follower did not
  // print.
  std::set<std::uint64_t> missing;
  for (std::uint64_t seq = 1; seq <= 60; ++seq) missing.insert(seq);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (i > 0) {
      // Strictly rising numbers rule out repeats and disorder at once.
      EXPECT_LT(printed[i - 1], printed[i]);
    }
    missing.erase(printed[i]);
  }
  // Checked in one direction only: a message the relay passes unchanged must be printed, but a
  // late one may still arrive in time.
  for (std::uint64_t seq : missing) EXPECT_NE(fate(seq), Fate::Pass) << seq;
  std::set<std::uint64_t> reported;
  for (auto& line : json_lines(r.err)) {
    if (!line.contains("notice")) continue;
    EXPECT_EQ(line["notice"]["kind"], "udp-gap");
    for (std::uint64_t seq = line["notice"]["details"]["first_seq"]; seq <= line["notice"]["details"]["last_seq"];
         ++seq) {
      // insert() tells whether the number is new, so overlapping gap notices are caught.
      EXPECT_TRUE(reported.insert(seq).second) << "reported twice: " << seq;
    }
  }
  EXPECT_EQ(reported, missing);
  // Two empty sets would match and prove nothing; the relay drops 3, 10 and 17 among others, so
  // some must be missing.
  EXPECT_FALSE(missing.empty());
}

TEST(UdpServerClient, DuplexSendsAndReceivesThroughTheServer) {
  UdpServer s;
  ASSERT_EQ(s.tw({"pool", "create", "chat"}).code, 0);
  Proc duplex({"--dir", s.env().pools().string(), "duplex", s.ref("chat"), "--format", "json", "--timeout", "5s"},
              Io::stdin_from_test());
  // Lines keep coming until the receive side, once subscribed, shows one.
  bool seen = false;
  // One line would not do: the follow begins with new messages, so lines stored before the
  // subscription are not shown.
  for (int i = 0; i < 200 && !seen; ++i) {
    duplex.write_stdin("{\"data\":{\"from\":\"bob\",\"n\":" + std::to_string(i) + "}}\n");
    seen = duplex.read_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }, 100ms);
  }
  EXPECT_TRUE(seen);
  // The end of the input, not the timeout, has to end the run, hence the 0 below; a follow that
  // times out exits with 124.
  duplex.close_stdin();
  Outcome r = duplex.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(s.history("chat").empty());
}

}  // namespace
}  // namespace tarnwick::udptest
