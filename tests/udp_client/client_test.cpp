// The UDP client: references, endpoints, pool handles, append datagrams,
// and the follow client against a test peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/udp.hpp"
#include "api/udp_follow.hpp"
#include "udp_client/udp_peer.hpp"

namespace tarnwick::api {
using core::ErrorKind;
using core::PoolTarget;
using core::Result;

namespace {

using udptest::FakeFollowServer;
using udptest::UdpPeer;
using udptest::live_progress;
using udptest::message_of;
using namespace std::chrono_literals;

// Exercises the UDP client through its C++ calls, from parsing a reference to reading a follow's
// events. Later stages build on earlier ones: open_udp_client gives the client, open_udp_pool
// binds a name to it, and the send and follow calls take that pool. Datagrams go to a UdpPeer on
// loopback, where the test decodes them. start_udp_follow returns only once the server has
// answered or the start has failed, so tests that answer run it in std::async while their own
// thread plays the server through FakeFollowServer. After started.get(), next_udp_follow_event is
// called for what arrived.
TEST(UdpPoolUrl, ParsesAndRefusesAsTheRulesSay) {
  struct Case {
    std::string text;
    std::string endpoint;  // empty: refused
    // The decoded pool name in an accepted row, the exact error message in a refused one.
    std::string pool_or_message;
  };
  // Percent escapes are decoded before the name is judged, so a%2Fb and a%5Cb fail as separators
  // and my%20pool becomes "my pool". Port 0 has a message of its own, while 99999, above the
  // 16-bit limit of 65535, fails as an invalid URL. The host comes back in lower case, and an IPv6
  // host keeps its brackets.
  const std::vector<Case> cases = {
      {"udp://Pool-Host:9701/events", "udp://pool-host:9701", "events"},
      {"udp://pool-host:9701/my%20pool", "udp://pool-host:9701", "my pool"},
      {"udp://[::1]:9701/events", "udp://[::1]:9701", "events"},
      {"udp://pool-host:9701/events/", "", "UDP pool URL must contain one pool-name path segment"},
      {"udp://pool-host:9701/", "", "UDP pool URL must contain one pool-name path segment"},
      {"udp://pool-host/events", "", "UDP URL needs an explicit port"},
      {"udp://pool-host:0/events", "", "UDP URL port must be nonzero"},
      {"udp://pool-host:9701/a%2Fb", "", "UDP pool name must not contain path separators"},
      {"udp://pool-host:9701/a%2", "", "invalid percent escape in UDP pool name"},
      {"udp://pool-host:9701/a%zz", "", "invalid percent escape in UDP pool name"},
      {"udp://pool-host:9701/%FF", "", "UDP pool name must be valid UTF-8"},
      {"udp://user@pool-host:9701/events", "", "UDP URL must not contain credentials"},
      {"udp://user:pw@pool-host:9701/events", "", "UDP URL must not contain credentials"},
      {"udp://pool-host:9701/events?x=1", "", "UDP URL must not contain a query"},
      {"udp://pool-host:9701/events#f", "", "UDP URL must not contain a fragment"},
      {"tcp://pool-host:9701/events", "", "UDP URL must use the udp scheme"},
      {"udp://pool-host:9701/c:x", "", "UDP pool name must not contain a path prefix or separator"},
      {"udp://pool-host:9701/a%5Cb", "", "UDP pool name must not contain path separators"},
      {"udp://pool-host:9701/a%00b", "", "pool name must be nonempty and must not contain NUL or a path prefix"},
      {"udp://pool-host:9701/1:x", "", "UDP pool name must not contain a path prefix or separator"},
      {"udp://pool-host:9701/%5C%5Cserver", "", "UDP pool name must not contain path separators"},
      {"udp://pool-host:99999/events", "", "invalid UDP URL"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_udp_pool_url(c.text);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Usage) << c.text;
      EXPECT_EQ(parsed.error().message(), c.pool_or_message) << c.text;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
      EXPECT_EQ(parsed->endpoint, c.endpoint);
      EXPECT_EQ(parsed->pool, c.pool_or_message);
    }
  }
  // The table checks the message for %FF; here the error must also carry its underlying cause.
  auto utf8 = parse_udp_pool_url("udp://h:1/%FF");
  ASSERT_FALSE(utf8);
  EXPECT_NE(utf8.error().source(), nullptr);
}

TEST(UdpClient, OpensOnlyUnicastEndpointsWithoutAPath) {
  // A lone trailing slash is accepted as no path.
  auto ok = open_udp_client("udp://127.0.0.1:9701/");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)->port, 9701);
  // The host is a name here, not an address, and its case must not matter.
  EXPECT_TRUE(open_udp_client("udp://LOCALHOST:9701"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"udp://127.0.0.1:9701/events", "UDP endpoint must not include a pool path"},
      {"udp://224.0.0.1:9701", "UDP endpoint must resolve to a unicast address"},
      {"udp://0.0.0.0:9701", "UDP endpoint must resolve to a unicast address"},
      {"udp://[ff02::1]:9701", "UDP endpoint must resolve to a unicast address"},
      {"udp://127.0.0.1", "UDP URL needs an explicit port"},
      {"udp://127.0.0.1:0", "UDP endpoint port must be nonzero"},
  };
  for (const auto& [text, message] : refused) {
    auto client = open_udp_client(text);
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(client.error().message(), message) << text;
  }
}

TEST(UdpClient, PrefersTheFirstIpv4Address) {
  auto v6 = *platform::parse_ip_literal("::1", 1);
  auto v6b = *platform::parse_ip_literal("2001:db8::1", 1);
  auto v4 = platform::ipv4_address(127, 0, 0, 2, 1);
  auto v4b = platform::ipv4_address(127, 0, 0, 3, 1);
  auto multicast = platform::ipv4_address(239, 1, 1, 1, 1);
  std::vector<platform::IpAddress> list{multicast, v6, v6b, v4, v4b};
  // The multicast address is skipped although it is first and IPv4. Then v4 wins over the two IPv6
  // addresses listed before it, and over v4b by order.
  EXPECT_EQ(*choose_udp_address(list), v4);
  std::vector<platform::IpAddress> only_v6{v6, v6b};
  EXPECT_EQ(*choose_udp_address(only_v6), v6);
  std::vector<platform::IpAddress> none{multicast};
  // A list with nothing but multicast gives an empty result, not the multicast address.
  EXPECT_FALSE(choose_udp_address(none));
}

TEST(UdpClient, PoolHandlesTakeNamesAndReferencesToTheSameServer) {
  auto client = open_udp_client("udp://127.0.0.1:9701");
  ASSERT_TRUE(client);
  EXPECT_EQ(open_udp_pool(*client, PoolTarget::name("events"))->name, "events");
  EXPECT_EQ(open_udp_pool(*client, PoolTarget::remote("udp://127.0.0.1:9701/other"))->name, "other");
  // Only the port differs, 9702 against 9701, and that is enough to make it another server.
  auto elsewhere = open_udp_pool(*client, PoolTarget::remote("udp://127.0.0.1:9702/other"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "UDP pool URL names a different server");
  EXPECT_EQ(elsewhere.error().hint(), "Create a UdpClient for that server's UDP endpoint.");
  auto path = open_udp_pool(*client, PoolTarget::file("/tmp/events.tarnwick"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "UDP pool refs must use a pool name, not a filesystem path");
}

TEST(UdpClient, PoolNamesPassTheUdpRuleAndThenThePoolNameRule) {
  auto client = open_udp_client("udp://127.0.0.1:9701");
  ASSERT_TRUE(client);
  const std::string udp_prefix = "UDP pool name must not contain a path prefix or separator";
  // The first three rows stop at the UDP rule, the rest at the general pool name rule that follows
  // it. A backslash gets the "path separators" message instead when it comes percent-encoded in a
  // URL. The explicit length 3 keeps the NUL inside the string; without it the name would be just
  // "a".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a\\b", udp_prefix},
      {"1:x", udp_prefix},
      {"C:x", udp_prefix},
      {"", "pool name must be nonempty and must not contain NUL or a path prefix"},
      {std::string("a\0b", 3), "pool name must be nonempty and must not contain NUL or a path prefix"},
      {"a/b", "pool name must not contain path separators"},
      {"//server/share", "pool name must not contain path separators"},
  };
  for (const auto& [name, message] : refused) {
    auto pool = open_udp_pool(*client, PoolTarget::name(name));
    ASSERT_FALSE(pool) << name;
    EXPECT_EQ(pool.error().kind(), ErrorKind::Usage) << name;
    EXPECT_EQ(pool.error().message(), message) << name;
  }
  // Dots are not separators, so ".." passes both rules as an ordinary name.
  EXPECT_TRUE(open_udp_pool(*client, PoolTarget::name("..")));
}

TEST(UdpClient, SendsOneAppendDatagramPerMessage) {
  UdpPeer peer;
  auto client = open_udp_client(peer.endpoint());
  ASSERT_TRUE(client);
  auto pool = open_udp_pool(*client, PoolTarget::name("events"));
  ASSERT_TRUE(pool);
  const std::vector<std::string> tags{"a"};
  ASSERT_TRUE(send_udp_json(*pool, nlohmann::json{{"x", 1}}, tags));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  // decode_udp_append splits the pool name from the message bytes, and decode_message_parts then
  // opens those bytes, which is how the tags are reached.
  auto append = api::decode_udp_append(got->bytes);
  ASSERT_TRUE(append);
  EXPECT_EQ(append->pool, "events");
  // The append is marked as Lite3 although the caller passed a JSON value.
  EXPECT_TRUE(append->lite3);
  auto wire = decode_message_parts(1, 0, append->message);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->meta.tags, tags);

  // An array is valid JSON but not an object, and the call must fail.
  auto not_object = send_udp_json(*pool, nlohmann::json::array(), {});
  EXPECT_FALSE(not_object);
}

TEST(UdpClient, RefusesMessagesTooLargeForEitherDatagram) {
  auto client = open_udp_client("udp://127.0.0.1:9701");
  ASSERT_TRUE(client);
  auto pool = open_udp_pool(*client, PoolTarget::name("events"));
  // Both limits are checked before the content is.
  const std::vector<std::uint8_t> follow_limit(65468, 0x06);
  // One byte over the follower's limit: 65507 - 65467 leaves 40 bytes for the framing of a follow
  // datagram. With a name as short as "events" the append datagram itself would still fit, so only
  // the follower's limit can refuse this.
  auto too_big = send_udp_lite3(*pool, follow_limit);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "UDP feed message is 65468 bytes; maximum is 65467, so that a follower receives it in one datagram of "
            "at most 65507 bytes");
  // With 41 letters the name pushes the append over its limit while the message meets the
  // follower's: 65467 + 41 + 1 byte more = 65509, two above 65507. The name "events" would give
  // 65474 and fit.
  auto long_name = open_udp_pool(*client, PoolTarget::name(std::string(41, 'p')));
  const std::vector<std::uint8_t> fits_follow(65467, 0x06);
  auto append_limit = send_udp_lite3(*long_name, fits_follow);
  ASSERT_FALSE(append_limit);
  EXPECT_EQ(append_limit.error().message(), "encoded UDP append datagram is 65509 bytes; maximum is 65507");
  // Three bytes are within both size limits, so this refusal comes from the content check.
  auto invalid = send_udp_lite3(*pool, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Usage);
}

// ---- the follow client against a test peer ---------------------------------

struct Follower {
  // Kept beside the pool so that the client lives as long as a test uses the pool.
  std::shared_ptr<const UdpClient> client;
  UdpPool pool;
};

// Uses EXPECT because a fatal ASSERT returns without a value and cannot stand in a function that
// returns one.
Follower follower_of(const UdpPeer& peer) {
  auto client = open_udp_client(peer.endpoint());
  EXPECT_TRUE(client);
  auto pool = open_udp_pool(*client, PoolTarget::name("events"));
  return {*client, *pool};
}

// Short timers that keep two relations: resend is well under startup, so several requests go out
// before a start gives up, and renewal is under liveness, so a renewal is sent before a silent
// server is given up.
UdpFollowSettings quick_timers() {
  UdpFollowSettings t;
  t.resend = 100ms;
  t.startup = 500ms;
  t.renewal = 200ms;
  t.liveness = 600ms;
  return t;
}

TEST(UdpFollowClient, HandshakeThenEventsInOrderAndOneCloseAtTheEnd) {
  UdpPeer peer;
  Follower f = follower_of(peer);
  FakeFollowServer server(peer);
  // The start waits for an answer that this thread has yet to send, so it must run on another. If
  // an assertion leaves the test early, the future's destructor still waits for the start to
  // return, and f, declared before it, is alive until then.
  auto started = std::async(std::launch::async, [&] { return start_udp_follow(f.pool, UdpStart{UdpStartKind::Last, 3}, true); });
  auto selection = server.accept();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->pool, "events");
  EXPECT_EQ(selection->start, (UdpStart{UdpStartKind::Last, 3}));
  EXPECT_TRUE(selection->live);
  // The first Progress completes the handshake and sets 8 as the next sequence expected.
  server.progress(live_progress(8, 8));
  auto follow = started.get();
  ASSERT_TRUE(follow) << follow.error().display();

  // Sequence 9 is never sent, and 8 comes again after 10. The client must report the hole before
  // it hands out 10, and give no event for the repeat.
  server.data(8, 10, message_of(8));
  server.data(10, 11, message_of(10));
  server.data(8, 10, message_of(8));
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    // A missing event fails the test after 2 s, so the loop does not wait for ever.
    auto event = next_udp_follow_event(**follow, 2s);
    ASSERT_TRUE(event) << event.error().display();
    ASSERT_TRUE(*event);
    // Each event is reduced to a letter and a sequence, a gap to its first one, so the whole order
    // is compared as one list.
    if (auto* p = std::get_if<UdpProgressEvent>(&**event)) seen.push_back("P" + std::to_string(p->next));
    if (auto* d = std::get_if<UdpDataEvent>(&**event)) seen.push_back("D" + std::to_string(d->seq));
    if (auto* s = std::get_if<UdpSkipEvent>(&**event)) seen.push_back("S" + std::to_string(s->first));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"P8", "D8", "S9", "D10"}));
  // Nothing pending is a success holding an empty optional, not an error. An event here would mean
  // that the repeated 8 got through.
  auto quiet = next_udp_follow_event(**follow, 0ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);

  // Closing twice and then destroying the handle must still send just one Close; the wait at the
  // end of the test looks for a second.
  close_udp_follow(**follow);
  close_udp_follow(**follow);
  follow->reset();
  auto close = peer.receive_kind(api::UdpKind::Close, 2s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->bytes, api::encode_udp_close(server.id()));
  EXPECT_FALSE(peer.receive(200ms));
}

TEST(UdpFollowClient, GivesUpAtTheStartupDeadlineAfterResending) {
  UdpPeer peer;
  Follower f = follower_of(peer);
  // No one answers, so the call can run on this thread; it gives up after the 500 ms set by
  // quick_timers.
  auto follow = start_udp_follow(f.pool, UdpStart{}, true, quick_timers());
  ASSERT_FALSE(follow);
  EXPECT_EQ(follow.error().kind(), ErrorKind::Io);
  EXPECT_EQ(follow.error().message(), "UDP follow did not start before the startup deadline");
  EXPECT_EQ(follow.error().hint(), "The server may support UDP input only; enable UDP follow on the server.");
  int requests = 0;
  bool closed = false;
  // The requests have waited in the peer's socket since the start ran; 100 ms without another
  // datagram ends the count.
  while (auto d = peer.receive(100ms)) {
    auto header = api::decode_udp_header(d->bytes);
    if (header->kind == api::UdpKind::Subscribe) ++requests;
    if (header->kind == api::UdpKind::Close) closed = true;
  }
  // One request at once and then one every 100 ms: at 0, 100, 200, 300 and 400 ms. At 500 ms the
  // deadline ends the start instead of a sixth request.
  EXPECT_EQ(requests, 5);
  // A start that gives up must still send a Close, since a server may have accepted a request
  // whose answer was lost.
  EXPECT_TRUE(closed);
}

TEST(UdpFollowClient, APortThatRefusesEndsTheStartAtOnce) {
  std::uint16_t closed_port = 0;
  {
    // The peer binds a port and releases it at the end of the block, which leaves a port number
    // that very likely has no listener.
    UdpPeer gone;
    closed_port = gone.port();
  }
  auto client = open_udp_client("udp://127.0.0.1:" + std::to_string(closed_port));
  ASSERT_TRUE(client);
  auto pool = open_udp_pool(*client, PoolTarget::name("events"));
  const auto begun = std::chrono::steady_clock::now();
  auto follow = start_udp_follow(*pool, UdpStart{}, true);
  ASSERT_FALSE(follow);
  EXPECT_EQ(follow.error().kind(), ErrorKind::Io);
  EXPECT_EQ(follow.error().message(), "UDP follow receive failed");
  // The system reports the closed port back to the sending socket, so the receive fails instead of
  // timing out. With the default timers an unanswered start takes at least 4.5 s, as the silent
  // server test in commands_test.cpp checks, so 4 s tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

TEST(UdpFollowClient, ServerFailuresBecomeErrorsOfTheirKind) {
  struct Case {
    api::UdpFailure failure;
    ErrorKind kind;
    std::string message;
  };
  // Kinds are matched by exact spelling: "busy" in lower case is unknown and becomes Corrupt, and
  // a fixed message replaces the server's text "x".
  const std::vector<Case> cases = {
      {{"Busy", "UDP follower capacity reached"}, ErrorKind::Busy, "UDP follower capacity reached"},
      {{"Permission", "UDP follow is disabled; enable --udp-follow"}, ErrorKind::Permission,
       "UDP follow is disabled; enable --udp-follow"},
      {{"busy", "x"}, ErrorKind::Corrupt, "UDP server sent an unknown error kind"},
  };
  for (const Case& c : cases) {
    // A new peer for each row, so a late datagram from the last row cannot be read as part of this
    // one.
    UdpPeer peer;
    Follower f = follower_of(peer);
    FakeFollowServer server(peer);
    auto started = std::async(std::launch::async, [&] { return start_udp_follow(f.pool, UdpStart{}, true); });
    ASSERT_TRUE(server.accept());
    // The failure takes the place of the first Progress and ends the start.
    server.failure(c.failure);
    auto follow = started.get();
    ASSERT_FALSE(follow) << c.message;
    EXPECT_EQ(follow.error().kind(), c.kind);
    EXPECT_EQ(follow.error().message(), c.message);
  }
}

TEST(UdpFollowClient, RenewsTheLeaseAndNoticesASilentServer) {
  UdpPeer peer;
  Follower f = follower_of(peer);
  FakeFollowServer server(peer);
  auto started = std::async(std::launch::async, [&] { return start_udp_follow(f.pool, UdpStart{}, true, quick_timers()); });
  ASSERT_TRUE(server.accept());
  // The only answer the server gives; from here on it is silent and the liveness time of 600 ms
  // runs.
  server.progress(live_progress(1, 1));
  auto follow = started.get();
  ASSERT_TRUE(follow);
  // The follower renews with an empty, unpadded Subscribe while it waits.
  auto waiter = std::async(std::launch::async, [&] {
    // Starts as a success without an event so that the loop is entered. The loop is left on the
    // first error, or on an event other than Progress.
    Result<std::optional<UdpFollowEvent>> last = std::optional<UdpFollowEvent>();
    while (last && (!*last || std::holds_alternative<UdpProgressEvent>(**last))) {
      last = next_udp_follow_event(**follow, 50ms);
    }
    return last;
  });
  // Read here while the waiter keeps calling next_udp_follow_event on its own thread. The first
  // renewal is due after 200 ms, well before the follow is given up.
  auto renewal = peer.receive_kind(api::UdpKind::Subscribe, 2s);
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->bytes.size(), 26u);
  // The follower's own renewals do not count as signs of life, so the server's silence ends the
  // follow with an error.
  auto ended = waiter.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "UDP follow lost server liveness");
}

TEST(UdpFollowClient, IgnoresDatagramsOfOtherFollowsAndBrokenHeaders) {
  UdpPeer peer;
  Follower f = follower_of(peer);
  FakeFollowServer server(peer);
  auto started = std::async(std::launch::async, [&] { return start_udp_follow(f.pool, UdpStart{}, true); });
  ASSERT_TRUE(server.accept());
  server.progress(live_progress(1, 1));
  auto follow = started.get();
  ASSERT_TRUE(follow);
  // Takes the Progress out of the way, so that the next event can come only from the datagrams
  // sent below.
  ASSERT_TRUE(next_udp_follow_event(**follow, 1s).value());  // the Progress

  api::UdpFollowId other = server.id();
  // One flipped bit makes the id that of another follow; the rest of the datagram is well formed.
  other[0] ^= 1;
  peer.send(*api::encode_udp_data(other, 1, 1, message_of(1)), server.follower());
  auto reserved = *api::encode_udp_data(server.id(), 1, 1, message_of(1));
  // A nonzero byte 7 spoils the header while the id stays right, so here it is the header check
  // that must drop the datagram.
  reserved[7] = 1;
  peer.send(reserved, server.follower());
  server.data(2, 1, message_of(2));
  // If either bad datagram had counted, the first event would be Data 1. With both ignored,
  // sequence 1 is a hole and shows up as a Skip before Data 2.
  auto event = next_udp_follow_event(**follow, 1s);
  // Both layers are checked: the call succeeded, and it brought an event.
  ASSERT_TRUE(event && *event);
  // Only the valid Data arrives, after the hole it leaves.
  ASSERT_TRUE(std::holds_alternative<UdpSkipEvent>(**event));
  event = next_udp_follow_event(**follow, 1s);
  ASSERT_TRUE(event && *event);
  ASSERT_TRUE(std::holds_alternative<UdpDataEvent>(**event));
  EXPECT_EQ(std::get<UdpDataEvent>(**event).seq, 2u);
  auto message = udp_data_to_message(std::get<UdpDataEvent>(**event));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, (nlohmann::json{{"n", 2}}));
}

}  // namespace
}  // namespace tarnwick::api
