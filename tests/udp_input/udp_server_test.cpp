// The real server's UDP input on 127.0.0.1 (and ::1 for the oversized
// datagram, which IPv4 cannot carry): appends in both encodings, refusals
// counted and dropped, follows with every start kind, the cookie handshake,
// leases, Skip and terminal Progress, and the banner lines.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "support/serve_fixture.hpp"
#include "udp_input/udp_peer.hpp"

namespace tarnwick::testing {

using api::encode_message_payload;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::UdpProgress;
using api::UdpSelection;
using api::UdpSkip;
using api::UdpSkipReason;
using api::UdpStart;
using api::UdpStartKind;

void create_pool(const ServeEnv& env, const std::string& name, std::vector<std::string> options = {}) {
  std::vector<std::string> args{"--dir", env.pools().string(), "pool", "create"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(name);
  ASSERT_EQ(run_tarnwick(args).code, 0);
}

// Messages {"n": first} .. {"n": first + count - 1} through the local feed.
void feed(const ServeEnv& env, const std::string& pool, int first, int count, std::size_t pad = 0) {
  TempDir dir;
  const fs::path input = dir / "in.jsonl";
  {
    std::ofstream out(input);
    for (int i = first; i < first + count; ++i)
      out << nlohmann::json{{"data", {{"n", i}, {"pad", std::string(pad, 'x')}}}}.dump() << "\n";
  }
  Io io;
  io.stdin_file = input.string();
  ASSERT_EQ(run_tarnwick({"--dir", env.pools().string(), "feed", pool}, io).code, 0);
}

// The stored message `seq` as JSON, once it exists (bounded wait).
std::optional<nlohmann::json> wait_for_message(const ServeEnv& env, const std::string& pool, std::uint64_t seq) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Outcome r = run_tarnwick({"--dir", env.pools().string(), "fetch", pool, std::to_string(seq), "--format", "json"});
    if (r.code == 0) return nlohmann::json::parse(r.out);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::vector<std::string> udp_options(std::uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> options = loopback_serve_options({"--udp=127.0.0.1:" + std::to_string(port)});
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

std::vector<std::uint8_t> lite3_payload(const nlohmann::json& data, std::vector<std::string> tags) {
  auto doc = encode_message_payload(tags, data);
  if (!doc) return {};
  return std::vector<std::uint8_t>(doc->bytes().begin(), doc->bytes().end());
}

api::UdpBytes append_datagram(std::string_view pool, std::string_view json) {
  return *api::encode_udp_append(pool, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The counters of the final summary line in the server's log.
std::string summary_of(const std::string& log) {
  const auto at = log.rfind("UDP input summary");
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

TEST(UdpInputServer, AppendsInBothEncodingsLandInOrderAndRefusalsAreCountedAndDropped) {
  ServeEnv env;
  create_pool(env, "events");
  Server server(env, udp_options(0));
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = server.udp_port();
  UdpPeer peer(port);

  ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{"n":1},"tags":["a","b"]})")));
  const auto payload = lite3_payload({{"n", 2}}, {"lite"});
  ASSERT_FALSE(payload.empty());
  ASSERT_TRUE(peer.send(*api::encode_udp_append("events", payload)));
  ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{"n":3},"tags":null})")));

  // Refused and dropped, each counted as an error: an empty datagram, no
  // message, unknown key, data not an object, bad JSON, a duplicate key, a
  // missing pool, a bad pool name, an invalid Lite3 payload, a short
  // control datagram and one with its reserved byte set.
  const std::vector<std::string> refused = {
      std::string(),
      std::string("events\0", 7),
      std::string("events\0", 7) + R"({"data":{},"extra":1})",
      std::string("events\0", 7) + R"({"data":[1]})",
      std::string("events\0", 7) + R"({"data":{})",
      std::string("events\0", 7) + R"({"data":{},"data":{}})",
      std::string("missing\0", 8) + R"({"data":{}})",
      std::string("a/b\0", 4) + R"({"data":{}})",
      std::string("events\0\x06\x01\x02", 10),
      std::string(23, '\0'),
  };
  for (const std::string& d : refused) ASSERT_TRUE(peer.send(d));
  auto reserved = api::encode_udp_close(api::UdpFollowId{});
  reserved[7] = 1;
  ASSERT_TRUE(peer.send(reserved));
  // Dropped without counting: a Close of 25 bytes, an unknown kind, a
  // server-to-client kind.
  auto long_close = api::encode_udp_close(api::UdpFollowId{});
  long_close.push_back(0);
  ASSERT_TRUE(peer.send(long_close));
  auto unknown = api::encode_udp_close(api::UdpFollowId{});
  unknown[6] = 9;
  ASSERT_TRUE(peer.send(unknown));
  ASSERT_TRUE(peer.send(*api::encode_udp_progress(api::UdpFollowId{}, UdpProgress{})));
  // The last one: once it is stored, everything before it was handled.
  ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{"n":4}})")));

  auto first = wait_for_message(env, "events", 1);
  auto second = wait_for_message(env, "events", 2);
  auto third = wait_for_message(env, "events", 3);
  auto fourth = wait_for_message(env, "events", 4);
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ((*first)["data"], (nlohmann::json{{"n", 1}}));
  EXPECT_EQ((*first)["meta"]["tags"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ((*second)["data"], (nlohmann::json{{"n", 2}}));
  EXPECT_EQ((*second)["meta"]["tags"], (nlohmann::json{"lite"}));
  EXPECT_EQ((*third)["meta"]["tags"], nlohmann::json::array());
  EXPECT_EQ((*fourth)["data"], (nlohmann::json{{"n", 4}}));
  EXPECT_FALSE(fs::exists(env.pools() / "missing.tarnwick"));
  Outcome stopped = server.stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(summary_of(stopped.err), "UDP input summary received=18 appended=4 oversized=0 errors=11") << stopped.err;
  // The log is on standard error, and without colour when that is no terminal.
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err.find('\x1b'), std::string::npos) << stopped.err;
}

TEST(UdpInputServer, AFullAppendQueueDropsAndCountsWhatDoesNotFit) {
  ServeEnv env;
  create_pool(env, "events");
  Server server(env, udp_options(0));
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = server.udp_port();
  UdpPeer peer(port);
  // The pool's writer lock held here keeps the append worker busy with the
  // first datagram while the next ones fill the queue.
  const int fd = ::open((env.pools() / "events.tarnwick").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{}})")));
  // Everything sent so far reached the input task: a control datagram sent
  // last is answered only after them.
  TestFollower probe(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(probe.request_challenge());
  ASSERT_TRUE(probe.next_as<api::UdpChallenge>());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Once 64 are stored the queue has room again.
  ASSERT_TRUE(wait_for_message(env, "events", 64));
  ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{"last":true}})")));
  // The last message lands right after what the queue held: 64 queued, and
  // the one in progress when the worker took it before the queue filled.
  std::uint64_t last_seq = 0;
  for (std::uint64_t seq : {65u, 66u}) {
    auto message = wait_for_message(env, "events", seq);
    if (!message) break;
    if ((*message)["data"].contains("last")) {
      last_seq = seq;
      break;
    }
  }
  Outcome stopped = server.stop();
  ASSERT_NE(last_seq, 0u) << stopped.err;
  EXPECT_EQ(summary_of(stopped.err), "UDP input summary received=72 appended=" + std::to_string(last_seq) +
                                         " oversized=0 errors=" + std::to_string(71 - last_seq))
      << stopped.err;
}

TEST(UdpInputServer, OversizedDatagramsAreCountedOnly) {
  ServeEnv env;
  create_pool(env, "events");
  Server server(env, loopback_serve_options({"--udp=[::1]:0"}));
  if (!server.ready()) GTEST_SKIP() << "no IPv6 loopback";
  const std::uint16_t port = server.udp_port();
  UdpPeer peer(port, true);
  const std::string name = "events";
  std::string largest = name + std::string(1, '\0') + R"({"data":{"s":")";
  const std::size_t text_size = api::kMaxUdpDatagram - largest.size() - 3;
  largest += std::string(text_size, 'x') + "\"}}";
  ASSERT_EQ(largest.size(), api::kMaxUdpDatagram);
  ASSERT_TRUE(peer.send(largest));
  ASSERT_TRUE(peer.send(largest + " "));
  ASSERT_TRUE(peer.send(append_datagram("events", R"({"data":{"n":2}})")));
  ASSERT_TRUE(wait_for_message(env, "events", 2));
  auto first = wait_for_message(env, "events", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"]["s"].get<std::string>().size(), text_size);
  Outcome stopped = server.stop();
  EXPECT_EQ(summary_of(stopped.err), "UDP input summary received=3 appended=2 oversized=1 errors=0") << stopped.err;
}

TEST(UdpInputServer, BannerLinesForALoopbackAddressAndABindFailure) {
  ServeEnv env;
  const std::uint16_t port = free_udp_port();
  {
    Server server(env, udp_options(port, {"--udp-follow"}));
    ASSERT_TRUE(server.ready());
    Outcome stopped = server.stop();
    const std::string expected = "UDP input: 127.0.0.1:" + std::to_string(port) +
                                 " (JSON/Lite3, served pool directory)\n"
                                 "UDP delivery may lose, duplicate, or reorder messages.\n"
                                 "Maximum UDP message size: 65507 bytes including routing. Larger messages are discarded.\n"
                                 "Sending does not confirm storage. UDP has no authentication or encryption.\n"
                                 "UDP follow is enabled: anyone who can reach this socket can read served pools.\n"
                                 "Create access: ";
    EXPECT_NE(stopped.err.find(expected), std::string::npos) << stopped.err;
    EXPECT_EQ(stopped.err.find("protected network"), std::string::npos);
    EXPECT_EQ(stopped.err.find("all interfaces; use --udp"), std::string::npos);
  }
  {
    Server server(env, udp_options(port));
    ASSERT_TRUE(server.ready());
    Outcome stopped = server.stop();
    EXPECT_NE(stopped.err.find("encryption.\nCreate access: "), std::string::npos) << stopped.err;
  }
  // A port already taken fails the start before the banner.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Outcome refused = run_tarnwick(env.serve_args(udp_options(port)));
  ::close(fd);
  EXPECT_EQ(refused.code, 8) << refused.err;
  EXPECT_NE(refused.err.find("failed to bind UDP input listener"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("UDP input: "), std::string::npos);
  EXPECT_FALSE(fs::exists(env.ready_file()));
}

// A pool "events" holding messages 1..10 and a following server.
struct FollowFixture : ::testing::Test {
  void SetUp() override {
    create_pool(env, "events");
    feed(env, "events", 1, 10);
    server.emplace(env, udp_options(0, extra_options()));
    ASSERT_TRUE(server->ready());
    port = server->udp_port();
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->stop().code, 0);
    }
  }
  virtual std::vector<std::string> extra_options() const { return {"--udp-follow"}; }

  // Data seqs until the next non-Data event, which is returned.
  std::optional<FollowEvent> collect(TestFollower& f, std::vector<std::uint64_t>& seqs,
                                     std::vector<std::uint64_t>* times = nullptr) {
    for (;;) {
      auto event = f.next();
      if (!event || !std::holds_alternative<DataEvent>(*event)) return event;
      seqs.push_back(std::get<DataEvent>(*event).seq);
      if (times) times->push_back(std::get<DataEvent>(*event).time_ns);
    }
  }

  ServeEnv env;
  std::uint16_t port = 0;
  std::optional<Server> server;
};

TEST_F(FollowFixture, HistoryFollowsOfEachStartKindEndWithATerminalProgress) {
  struct Case {
    UdpStart start;
    std::uint64_t start_seq;
    std::vector<std::uint64_t> seqs;
  };
  std::vector<std::uint64_t> times;
  {
    TestFollower all(port, UdpSelection{"events", UdpStart{UdpStartKind::Sequence, 1}, false});
    ASSERT_TRUE(all.subscribe());
    ASSERT_TRUE(all.next_as<UdpProgress>());
    std::vector<std::uint64_t> seqs;
    collect(all, seqs, &times);
    ASSERT_EQ(times.size(), 10u);
    all.close();
  }
  const std::vector<std::uint64_t> from_since = seqs_written_since(times, times[6]);
  ASSERT_EQ(from_since.back(), 10u);
  const std::vector<Case> cases = {
      {UdpStart{UdpStartKind::New, 0}, 11, {}},
      {UdpStart{UdpStartKind::Last, 0}, 11, {}},
      {UdpStart{UdpStartKind::Last, 3}, 8, {8, 9, 10}},
      {UdpStart{UdpStartKind::Last, 50}, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {UdpStart{UdpStartKind::Sequence, 5}, 5, {5, 6, 7, 8, 9, 10}},
      {UdpStart{UdpStartKind::Since, times[6]}, from_since.front(), from_since},
      {UdpStart{UdpStartKind::Since, times[9] + 1}, 11, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(api::start_kind_name(c.start.kind)) + " " + std::to_string(c.start.value));
    TestFollower f(port, UdpSelection{"events", c.start, false});
    ASSERT_TRUE(f.subscribe());
    auto first = f.next_as<UdpProgress>();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (UdpProgress{c.start_seq, c.start_seq, 10, 30000, false, false}));
    std::vector<std::uint64_t> seqs;
    auto end = collect(f, seqs);
    EXPECT_EQ(seqs, c.seqs);
    ASSERT_TRUE(end && std::holds_alternative<UdpProgress>(*end));
    EXPECT_EQ(std::get<UdpProgress>(*end), (UdpProgress{c.start_seq, 11, 10, 30000, true, false}));
    // A renewal is answered by the terminal Progress again.
    ASSERT_TRUE(f.renew());
    auto again = f.next_as<UdpProgress>();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->terminal);
    f.close();
  }
}

TEST_F(FollowFixture, LiveFollowGetsNewMessagesAndAnswersRenewalsAndRepeats) {
  TestFollower f(port, UdpSelection{"events", UdpStart{UdpStartKind::Last, 1}, true});
  ASSERT_TRUE(f.subscribe());
  auto first = f.next_as<UdpProgress>();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (UdpProgress{10, 10, std::nullopt, 30000, false, false}));
  auto ten = f.next_as<DataEvent>();
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->seq, 10u);
  UdpPeer sender(port);
  ASSERT_TRUE(sender.send(append_datagram("events", R"({"data":{"n":11}})")));
  auto eleven = f.next_as<DataEvent>();
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->seq, 11u);
  ASSERT_TRUE(f.renew());
  auto renewed = f.next_as<UdpProgress>();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->next_seq, 12u);
  // The accepted Subscribe repeated: Progress again.
  ASSERT_TRUE(f.send_with_cookie());
  ASSERT_TRUE(f.next_as<UdpProgress>());
  // The same cookie with another selection is refused.
  f.selection().live = false;
  ASSERT_TRUE(f.send_with_cookie());
  EXPECT_FALSE(f.next_as<UdpProgress>(300ms));
  f.close();
}

TEST_F(FollowFixture, CookieHandshakeNeverAnswersUnprovenRequestsWithMoreBytes) {
  TestFollower short_request(port, UdpSelection{"events", UdpStart{}, true});
  auto unpadded = *api::encode_udp_subscribe(short_request.id(), {short_request.selection(), std::nullopt});
  unpadded.resize(255, ' ');
  ASSERT_TRUE(short_request.peer().send(unpadded));
  // Bad JSON, a refused pool name and a wrong cookie get nothing either.
  auto bad = unpadded;
  bad[30] = '!';
  bad.resize(256, ' ');
  ASSERT_TRUE(short_request.peer().send(bad));
  auto bad_name = *api::build_udp_subscribe(short_request.id(), {UdpSelection{"a/b", UdpStart{}, true}, std::nullopt});
  ASSERT_TRUE(short_request.peer().send(bad_name));
  auto forged = *api::build_udp_subscribe(
      short_request.id(), {short_request.selection(), api::UdpCookie{1000, std::string(43, 'A')}});
  ASSERT_TRUE(short_request.peer().send(forged));
  // The padded request from the same socket: its Challenge is the first
  // datagram that comes back, and no larger than the request.
  ASSERT_TRUE(short_request.request_challenge());
  auto datagram = short_request.peer().receive();
  ASSERT_TRUE(datagram);
  EXPECT_LE(datagram->size(), 256u);
  auto header = api::decode_udp_header(*datagram);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, api::UdpKind::Challenge);
  auto challenge = api::decode_udp_challenge(std::span<const std::uint8_t>(*datagram).subspan(24));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->cookie.mac.size(), 43u);

  // The cookie from another port of the same host is ignored; that socket's
  // own padded request is the first thing answered.
  TestFollower thief(port, short_request.selection());
  ASSERT_TRUE(thief.peer().send(
      *api::build_udp_subscribe(short_request.id(), {short_request.selection(), challenge->cookie})));
  ASSERT_TRUE(thief.request_challenge());
  auto reply = thief.peer().receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(api::decode_udp_header(*reply)->kind, api::UdpKind::Challenge);
  EXPECT_EQ(api::decode_udp_header(*reply)->id, thief.id());
}

TEST_F(FollowFixture, CapacityIsTheTailConcurrency) {
  // Overridden below through a server of its own.
  server->stop();
  server.reset();
  server.emplace(env, udp_options(port, {"--udp-follow", "--max-tail-concurrency", "1"}));
  ASSERT_TRUE(server->ready());
  TestFollower first(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(first.subscribe());
  ASSERT_TRUE(first.next_as<UdpProgress>());
  TestFollower second(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(second.subscribe());
  auto busy = second.next_as<api::UdpFailure>();
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (api::UdpFailure{"Busy", "UDP follower capacity reached"}));
  ASSERT_TRUE(first.close());
  // Once the first worker has ended, the second gets in.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(second.subscribe());
    auto event = second.next();
    ASSERT_TRUE(event);
    accepted = std::holds_alternative<UdpProgress>(*event);
  }
  EXPECT_TRUE(accepted);
}

TEST_F(FollowFixture, AFollowerThatLeftWithoutCloseDoesNotEndTheInput) {
  {
    TestFollower gone(port, UdpSelection{"events", UdpStart{UdpStartKind::Last, 10}, true});
    ASSERT_TRUE(gone.subscribe());
    ASSERT_TRUE(gone.next_as<UdpProgress>());
  }  // its socket is closed: the Data datagrams now go to a closed port
  UdpPeer sender(port);
  ASSERT_TRUE(sender.send(append_datagram("events", R"({"data":{"n":11}})")));
  ASSERT_TRUE(wait_for_message(env, "events", 11));
  TestFollower next(port, UdpSelection{"events", UdpStart{UdpStartKind::Last, 1}, false});
  ASSERT_TRUE(next.subscribe());
  ASSERT_TRUE(next.next_as<UdpProgress>());
  auto data = next.next_as<DataEvent>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->seq, 11u);
}

TEST_F(FollowFixture, APoolReplacedUnderALiveFollowerEndsItWithAFailure) {
  TestFollower f(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(f.subscribe());
  ASSERT_TRUE(f.next_as<UdpProgress>());
  ASSERT_EQ(run_tarnwick({"--dir", env.pools().string(), "pool", "delete", "events"}).code, 0);
  create_pool(env, "events");
  auto failure = f.next_as<api::UdpFailure>();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->message.empty());
}

TEST_F(FollowFixture, ALeaseWithoutRenewalLapsesAfterThirtySecondsAndRepeatsDoNotExtendIt) {
  TestFollower f(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(f.subscribe());
  auto first = f.next_as<UdpProgress>();
  ASSERT_TRUE(first);
  const auto subscribed = std::chrono::steady_clock::now();
  UdpPeer sender(port);
  // Once a second: a new message, a fresh cookie and the same selection.
  // While the lease runs this is a repeat (Progress of the first worker);
  // after it lapsed, a new worker answers, starting past the new messages.
  std::optional<std::chrono::steady_clock::duration> lapsed_after;
  for (int round = 0; round < 50 && !lapsed_after; ++round) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(sender.send(append_datagram("events", R"({"data":{}})")));
    ASSERT_TRUE(f.subscribe());
    for (;;) {
      auto event = f.next(2s);
      // A repeat taken just before the lapse goes unanswered when the worker
      // ends before it replies; the client sends again, as over any loss.
      if (!event) {
        ASSERT_GT(std::chrono::steady_clock::now() - subscribed, 29s) << "a repeat went unanswered";
        break;
      }
      // Between the lapse and the end of its worker the key is refused.
      if (std::holds_alternative<api::UdpFailure>(*event)) {
        EXPECT_EQ(std::get<api::UdpFailure>(*event).kind, "Usage");
        break;
      }
      if (!std::holds_alternative<UdpProgress>(*event)) continue;
      if (std::get<UdpProgress>(*event).start_seq != first->start_seq) lapsed_after = std::chrono::steady_clock::now() - subscribed;
      break;
    }
  }
  ASSERT_TRUE(lapsed_after);
  EXPECT_GE(*lapsed_after, 30s);
  EXPECT_LT(*lapsed_after, 40s);
  Outcome stopped = server->stop();
  server.reset();
  // The periodic summary came 30 seconds after the start, the final one at the end.
  const auto first_summary = stopped.err.find("UDP input summary");
  ASSERT_NE(first_summary, std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("UDP input summary", first_summary + 1), std::string::npos) << stopped.err;
}

struct FollowOffFixture : FollowFixture {
  std::vector<std::string> extra_options() const override { return {}; }
};

TEST_F(FollowOffFixture, WithoutUdpFollowTheCookieStillComesButTheFollowIsRefused) {
  TestFollower f(port, UdpSelection{"events", UdpStart{}, true});
  ASSERT_TRUE(f.subscribe());
  auto refused = f.next_as<api::UdpFailure>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (api::UdpFailure{"Permission", "UDP follow is disabled; enable --udp-follow"}));
}

TEST(UdpFollowServer, FallingBehindTheRingShowsAsSkipAndEndsAHistoryFollow) {
  ServeEnv env;
  create_pool(env, "small", {"--size", "64K", "--index-capacity", "64"});
  feed(env, "small", 1, 200, 400);
  Server server(env, udp_options(0, {"--udp-follow"}));
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = server.udp_port();

  TestFollower live(port, UdpSelection{"small", UdpStart{UdpStartKind::Sequence, 1}, true});
  ASSERT_TRUE(live.subscribe());
  ASSERT_TRUE(live.next_as<UdpProgress>());
  auto skip = live.next_as<UdpSkip>();
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->first, 1u);
  EXPECT_EQ(skip->reason, UdpSkipReason::Retention);
  auto data = live.next_as<DataEvent>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->seq, skip->last + 1);
  ASSERT_TRUE(live.renew());
  std::optional<UdpProgress> progress;
  while (!progress) {
    auto event = live.next();
    ASSERT_TRUE(event);
    if (std::holds_alternative<UdpProgress>(*event)) progress = std::get<UdpProgress>(*event);
  }
  EXPECT_TRUE(progress->retention_gap);
  EXPECT_GT(progress->next_seq, skip->last + 1);
  live.close();

  TestFollower history(port, UdpSelection{"small", UdpStart{UdpStartKind::Sequence, 1}, false});
  ASSERT_TRUE(history.subscribe());
  ASSERT_TRUE(history.next_as<UdpProgress>());
  auto history_skip = history.next_as<UdpSkip>();
  ASSERT_TRUE(history_skip);
  EXPECT_EQ(*history_skip, (UdpSkip{1, skip->last, UdpSkipReason::Retention}));
  auto failure = history.next_as<api::UdpFailure>();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (api::UdpFailure{"RetentionGap", "selected UDP history is no longer retained"}));
  EXPECT_EQ(server.stop().code, 0);
}

TEST_F(FollowFixture, MissingPoolAndSequenceZeroFailAfterTheHandshake) {
  TestFollower missing(port, UdpSelection{"nope", UdpStart{}, true});
  ASSERT_TRUE(missing.subscribe());
  auto not_found = missing.next_as<api::UdpFailure>();
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->kind, "NotFound");
  TestFollower zero(port, UdpSelection{"events", UdpStart{UdpStartKind::Sequence, 0}, true});
  ASSERT_TRUE(zero.subscribe());
  auto usage = zero.next_as<api::UdpFailure>();
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (api::UdpFailure{"Usage", "sequence must be positive"}));
}

}  // namespace
}  // namespace tarnwick::testing
