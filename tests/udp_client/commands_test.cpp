// feed, follow and duplex with udp:// references, the built program against
// a test peer on 127.0.0.1 that stands in for a server's UDP port.
#include <gtest/gtest.h>

#include <chrono>

#include "stream_commands/stream_run.hpp"
#include "udp_client/udp_peer.hpp"

namespace tarnwick::udptest {
using api::decode_message_parts;

namespace {

using namespace std::chrono_literals;
using streamtest::json_lines;
using streamtest::Pools;
using testing::Io;
using testing::Outcome;
using testing::Proc;

// Runs the built program as a child process and checks what it sends, prints and returns. Commands
// that end by themselves go through Pools::tw. A follow that needs answers is started by
// RunningFollow, which returns once the fake server has taken its first request; the test then
// sends Progress, Data, Skip or failure datagrams. Messages are read from standard output, while
// notices_of picks the notices out of standard error. The exit code tells how a run ended, and the
// peer's socket shows whether a Close was sent.
std::vector<nlohmann::json> notices_of(const std::string& err) {
  std::vector<nlohmann::json> out;
  for (auto& line : json_lines(err)) {
    // Lines without a "notice" key, such as error objects, are passed over.
    if (line.contains("notice")) out.push_back(line["notice"]);
  }
  return out;
}

TEST(UdpFeed, SendsEachMessageOnceAndEchoesNothing) {
  Pools p;
  UdpPeer peer;
  // Two objects on one line, separated by a space: the input is split by JSON value, not by line.
  // The first has a meta part, the second only data.
  streamtest::write_text(p.file("in.json"), R"({"meta":{"tags":["a"]},"data":{"x":1}} {"data":{"y":2}})");
  Outcome r = p.tw({"feed", peer.ref("events"), "--format", "json", "-f", p.file("in.json").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Nothing is echoed, since a UDP send does not learn whether the message was stored.
  EXPECT_EQ(r.out, "");
  auto notices = notices_of(r.err);
  // One notice for the run, not one for each of the two messages.
  ASSERT_EQ(notices.size(), 1u) << r.err;
  EXPECT_EQ(notices[0]["kind"], "udp-send");
  EXPECT_EQ(notices[0]["cmd"], "feed");
  EXPECT_EQ(notices[0]["pool"], peer.ref("events"));
  EXPECT_EQ(notices[0]["message"],
            "UDP sends do not confirm storage; messages may be lost, duplicated, or reordered.\n"
            "Maximum UDP datagram size: 65507 bytes, including routing and application framing.");
  std::vector<nlohmann::json> data;
  // Reads until 500 ms pass without a datagram, so a message sent twice would show as an extra
  // entry in data.
  while (auto d = peer.receive(500ms)) {
    auto append = api::decode_udp_append(d->bytes);
    ASSERT_TRUE(append);
    EXPECT_EQ(append->pool, "events");
    auto wire = decode_message_parts(1, 0, append->message);
    ASSERT_TRUE(wire);
    data.push_back(wire->data);
  }
  EXPECT_EQ(data, (std::vector<nlohmann::json>{{{"x", 1}}, {{"y", 2}}}));
}

TEST(UdpFeed, PrettyNoticeIsTwoLines) {
  Pools p;
  UdpPeer peer;
  // Durability "fast" is accepted over UDP; "flush" is refused in the next test.
  Outcome r = p.tw({"feed", peer.ref("events"), "--format", "pretty", "--durability", "fast", "--data", R"({"x":1})"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard error is compared whole, so anything printed beside the notice fails the test.
  EXPECT_EQ(r.err,
            "notice: UDP sends do not confirm storage; messages may be lost, duplicated, or reordered.\n"
            "Maximum UDP datagram size: 65507 bytes, including routing and application framing.\n");
  EXPECT_TRUE(peer.receive(2s));
}

TEST(UdpCommands, RefuseWhatUdpCannotDo) {
  Pools p;
  // No peer is started: each command has to stop at its options or its reference.
  const std::string ref = "udp://127.0.0.1:9/events";
  const std::string feed_message = "UDP feed does not support create, retry, or flush durability";
  const std::string feed_hint = "Remove --create, --create-size, --retry, --retry-delay, and --durability flush.";
  // Three kinds of refusal: an option that UDP cannot honour, a command that takes no UDP
  // reference, and a reference that does not parse. Only the option refusals of feed come with a
  // hint.
  const std::vector<streamtest::Refusal> cases = {
      {{"feed", ref, "--durability", "flush", "--data", "{}"}, feed_message, feed_hint},
      {{"feed", ref, "--create", "--data", "{}"}, feed_message, feed_hint},
      {{"feed", ref, "--retry", "2", "--data", "{}"}, feed_message, feed_hint},
      {{"follow", ref, "--create"}, "UDP follow does not support --create, --replay, or --no-notify", ""},
      {{"follow", ref, "--no-notify"}, "UDP follow does not support --create, --replay, or --no-notify", ""},
      {{"follow", ref, "--tail", "1", "--replay", "1"}, "UDP follow does not support --create, --replay, or --no-notify", ""},
      {{"duplex", ref, "--create"}, "UDP duplex does not support --create", ""},
      {{"fetch", ref, "1"}, "this command does not support UDP pool refs", ""},
      {{"pool", "info", ref}, "this command does not support UDP pool refs", ""},
      {{"feed", "udp://127.0.0.1/events", "--data", "{}"}, "UDP URL needs an explicit port", ""},
      {{"follow", "udp://127.0.0.1:9/a%2Fb"}, "UDP pool name must not contain path separators", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    SCOPED_TRACE(args[0] + " " + args[1]);
    streamtest::expect_refusal(p.tw(args), c);
  }
}

// A follow run by the program against the fake server, accepted and started.
struct RunningFollow {
  // The order matters: server is built from peer, and members are destroyed in reverse, so the
  // process handle goes before the sockets it talks to.
  UdpPeer peer;
  FakeFollowServer server{peer};
  std::unique_ptr<Proc> proc;
  api::UdpSelection selection;

  // `redirect`: where a shell sends the program's standard streams.
  RunningFollow(const Pools& p, std::vector<std::string> extra, const std::string& redirect = "") {
    std::vector<std::string> args{"follow", peer.ref("events"), "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Io io;
    args = p.args(args);
    // The redirect needs a shell, so the argument list is wrapped last, after p.args has completed
    // it.
    if (!redirect.empty()) args = streamtest::redirected_args(args, redirect, io);
    proc = std::make_unique<Proc>(args, io);
    // Takes the program's first request but does not answer it; the start stays open until the
    // test sends a Progress or a failure. A constructor cannot use ASSERT, so a missing request is
    // recorded with EXPECT and selection keeps its default.
    auto accepted = server.accept();
    EXPECT_TRUE(accepted);
    if (accepted) selection = *accepted;
  }
};

TEST(UdpFollow, EachStartOptionBecomesItsSelection) {
  Pools p;
  struct Case {
    std::vector<std::string> args;
    api::UdpSelection selection;
  };
  // No option and --tail 0 both select new messages only, and --no-follow changes just the live
  // flag. --since travels as nanoseconds since 1970: the start of 2020 is 1577836800 s, times
  // 1,000,000,000.
  const std::vector<Case> cases = {
      {{}, {"events", {api::UdpStartKind::New, 0}, true}},
      {{"--tail", "0"}, {"events", {api::UdpStartKind::New, 0}, true}},
      {{"--tail", "3"}, {"events", {api::UdpStartKind::Last, 3}, true}},
      {{"--tail", "3", "--no-follow"}, {"events", {api::UdpStartKind::Last, 3}, false}},
      {{"--since", "2020-01-01T00:00:00Z"}, {"events", {api::UdpStartKind::Since, 1577836800000000000ull}, true}},
  };
  for (const Case& c : cases) {
    RunningFollow f(p, c.args);
    EXPECT_EQ(f.selection, c.selection);
    // Ctrl-C ends a start that the server has not answered yet.
    ::kill(f.proc->pid(), SIGINT);
    // 130 is 128 + 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(f.proc->wait().code, 130);
  }
}

TEST(UdpFollow, FiniteHistoryPrintsExactlyTheMessagesAndEndsByItsGaps) {
  Pools p;
  struct Case {
    std::string name;
    std::optional<api::UdpSkip> skip;
    bool retention_progress;
    int code;
    std::vector<std::uint64_t> printed;
  };
  // A gap from pressure ends with 1 and one from retention with 9. In the last row nothing is
  // skipped and all three messages print, yet the retention flag in the closing Progress is enough
  // for 9.
  const std::vector<Case> cases = {
      {"no gap", std::nullopt, false, 0, {8, 9, 10}},
      {"pressure", api::UdpSkip{9, 9, api::UdpSkipReason::Pressure}, false, 1, {8, 10}},
      {"retention", api::UdpSkip{9, 9, api::UdpSkipReason::Retention}, false, 9, {8, 10}},
      {"retention progress", std::nullopt, true, 9, {8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningFollow f(p, {"--tail", "3", "--no-follow"});
    f.server.progress(api::UdpProgress{8, 8, 10, 30000, false, false});
    for (std::uint64_t seq = 8; seq <= 10; ++seq) {
      // In the skip rows 9 is announced as skipped instead of being sent, so the stream is 8, a
      // Skip of 9 through 9, then 10.
      if (c.skip && c.skip->first == seq) {
        f.server.skip(*c.skip);
      } else {
        f.server.data(seq, 1'000'000'000ull * seq, message_of(static_cast<int>(seq)));
      }
    }
    // The next sequence, 11, is one past the last, 10, and the first flag is now true, so the
    // program can stop without waiting for more.
    f.server.progress(api::UdpProgress{8, 11, 10, 30000, true, c.retention_progress});
    Outcome r = f.proc->wait();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(seqs_of(r.out), c.printed);
    auto notices = notices_of(r.err);
    // A notice is tied to a Skip, not to the exit code: the retention row without a skip ends with
    // 9 and prints none.
    if (c.skip) {
      ASSERT_EQ(notices.size(), 1u) << r.err;
      EXPECT_EQ(notices[0]["kind"], "udp-gap");
      EXPECT_EQ(notices[0]["message"], "UDP skipped sequences 9 through 9");
      EXPECT_EQ(notices[0]["details"],
                (nlohmann::json{{"first_seq", 9}, {"last_seq", 9},
                                {"reason", std::string(api::skip_reason_name(c.skip->reason))}}));
    } else {
      EXPECT_TRUE(notices.empty()) << r.err;
    }
    EXPECT_TRUE(f.peer.receive_kind(api::UdpKind::Close, 2s));
  }
}

// Where both streams share one destination, a gap notice comes after the
// messages printed before it and before the ones after it.
TEST(UdpFollow, AGapNoticeKeepsItsPlaceAmongTheMessages) {
  Pools p;
  // Standard error joins standard output, so r.out shows the order in which the program wrote to
  // the two.
  RunningFollow f(p, {"--tail", "3", "--no-follow"}, "2>&1");
  f.server.progress(api::UdpProgress{8, 8, 10, 30000, false, false});
  f.server.data(8, 1, message_of(8));
  f.server.skip(api::UdpSkip{9, 9, api::UdpSkipReason::Pressure});
  f.server.data(10, 1, message_of(10));
  f.server.progress(api::UdpProgress{8, 11, 10, 30000, true, false});
  Outcome r = f.proc->wait();
  EXPECT_EQ(r.code, 1) << r.out;
  std::vector<std::string> order;
  for (auto& line : json_lines(r.out)) {
    // A notice is listed by its kind and a message by its number, so the order can be compared as
    // one list.
    order.push_back(line.contains("notice") ? line["notice"]["kind"].get<std::string>() : line["seq"].dump());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"8", "udp-gap", "10"})) << r.out;
}

TEST(UdpFollow, LossDuplicatesAndReorderingPrintEachMessageOnceAndReportTheRest) {
  Pools p;
  RunningFollow f(p, {"--tail", "20"});
  f.server.progress(live_progress(1, 1));
  // 1..20 with 4 and 11..12 lost, 6 sent twice, 8 after 9, 15 twice late.
  for (std::uint64_t seq : {1, 2, 3, 5, 6, 6, 7, 9, 8, 10, 13, 14, 15, 16, 15, 17, 18, 19, 20, 15}) {
    // After 3 comes 5, which makes 4 a gap; 9 after 7 does the same for 8, and 13 after 10 for 11
    // through 12. The 8 that follows 9 is then behind the next expected sequence and is dropped,
    // as are the second 6 and the two late 15s.
    f.server.data(seq, 1, message_of(static_cast<int>(seq)));
  }
  // A live follow does not end by itself. Messages are printed in order, so once 20 is out the
  // earlier ones are too, and the interrupt cuts none off.
  ASSERT_TRUE(f.proc->read_stdout_until([](const std::string& out) { return out.find("\"seq\":20") != std::string::npos; }));
  ::kill(f.proc->pid(), SIGINT);
  Outcome r = f.proc->wait();
  // Printed in order without a repeat; what was late or lost is reported.
  EXPECT_EQ(seqs_of(r.out), (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  for (auto& n : notices_of(r.err)) gaps.emplace_back(n["details"]["first_seq"], n["details"]["last_seq"]);
  // The late 8 stays reported as a gap even though it arrived in the end.
  EXPECT_EQ(gaps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 4}, {8, 8}, {11, 12}}));
}

TEST(UdpFollow, OneEndsAfterTheFirstMessageAndCloses) {
  Pools p;
  // Message 1 fails the filter, so --one counts the first match and not the first message
  // received.
  RunningFollow f(p, {"--one", "--where", ".data.n > 1"});
  f.server.progress(live_progress(1, 1));
  f.server.data(1, 1, message_of(1));
  f.server.data(2, 1, message_of(2));
  Outcome r = f.proc->wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seqs_of(r.out), (std::vector<std::uint64_t>{2}));
  // The subscription was live, so the Close is what tells the server to stop sending.
  EXPECT_TRUE(f.peer.receive_kind(api::UdpKind::Close, 2s));
}

TEST(UdpFollow, TimeoutCountsFromTheAcceptedSubscription) {
  Pools p;
  // The follow is live and no Data is sent, so it is the timeout that has to end it, with 124.
  RunningFollow f(p, {"--timeout", "300ms"});
  f.server.progress(live_progress(1, 1));
  Outcome r = f.proc->wait();
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(UdpFollow, ServerFailureEndsTheRunWithItsKind) {
  Pools p;
  RunningFollow f(p, {});
  f.server.failure({"Permission", "UDP follow is disabled; enable --udp-follow"});
  Outcome r = f.proc->wait();
  // Permission maps to exit code 6. Parsing all of standard error as one value also shows that
  // nothing else was printed there.
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "UDP follow is disabled; enable --udp-follow");
}

TEST(UdpFollow, ASilentServerEndsTheStartWithIo) {
  Pools p;
  UdpPeer peer;  // receives, never answers
  const auto begun = std::chrono::steady_clock::now();
  Outcome r = p.tw({"follow", peer.ref("events"), "--format", "json"});
  EXPECT_EQ(r.code, 8) << r.err;
  // A lower bound only, with some slack: the program has to keep waiting for an answer before it
  // exits with 8, its code for Io.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 4500ms);
  auto error = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(error["message"], "UDP follow did not start before the startup deadline");
  EXPECT_EQ(error["hint"], "The server may support UDP input only; enable UDP follow on the server.");
}

TEST(UdpDuplex, PipedInputIsSentAndTheReceiveSideSubscribes) {
  Pools p;
  UdpPeer peer;
  Proc proc(p.args({"duplex", peer.ref("chat"), "--format", "json"}), Io::stdin_from_test());
  // The follow's first request and the appended message arrive in either order.
  bool subscribed = false;
  std::optional<nlohmann::json> appended;
  // Standard input stays open until both have come: its end ends the run.
  proc.write_stdin(R"({"data":{"from":"bob","msg":"hi"}})");
  while (!(subscribed && appended)) {
    // Fails after 10 s of silence instead of waiting for ever.
    auto d = peer.receive(10s);
    ASSERT_TRUE(d);
    // Both kinds arrive on the one port. A follow request has a header that decodes; what does not
    // is tried as an append. A repeated Subscribe changes nothing.
    if (auto header = api::decode_udp_header(d->bytes)) {
      subscribed = subscribed || header->kind == api::UdpKind::Subscribe;
    } else if (auto append = api::decode_udp_append(d->bytes)) {
      EXPECT_EQ(append->pool, "chat");
      appended = decode_message_parts(1, 0, append->message)->data;
    }
  }
  EXPECT_EQ(*appended, (nlohmann::json{{"from", "bob"}, {"msg", "hi"}}));
  // The end of the input is what ends the run, while the Subscribe is still unanswered.
  proc.close_stdin();
  Outcome r = proc.wait();
  // The send side ended first: its input ran out.
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace tarnwick::udptest
