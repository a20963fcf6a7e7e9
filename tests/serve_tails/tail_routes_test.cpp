// The tail routes of the real server, driven with curl on the loopback
// listener and over HTTPS with an access key; messages are written into the
// served pools with the library while the server runs.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "api/client.hpp"
#include "api/lite3_frame.hpp"
#include "api/message.hpp"
#include "api/messages.hpp"
#include "core/pool.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::Pool;
using core::PoolHeader;
using core::PoolTarget;
using core::StoredFrame;
using core::append_frame;
using core::snapshot_header;

using api::Lite3FrameHeader;
using api::LocalClient;
using api::append_json_now;
using api::get_frame;
using api::get_message;
using api::kLite3FrameHeaderSize;
using api::serialize_message_wire;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kPoolSize = 1 << 20;

// A pool of the served directory that the test writes into.
class PoolWriter {
 public:
  // Creates the pool and keeps it open in the test process while the server serves the same
  // directory. Failures throw because ASSERT_ cannot be used in a constructor; GoogleTest reports
  // the exception as a failure of the test.
  PoolWriter(const ServeEnv& env, const std::string& name, std::uint64_t size = kPoolSize)
      : client_(env.pools()), name_(name) {
    auto created = client_.create_pool(PoolTarget::name(name), CreateOptions{size, {}});
    if (!created) throw std::runtime_error(created.error().display());
    auto opened = client_.open_pool(PoolTarget::name(name));
    if (!opened) throw std::runtime_error(opened.error().display());
    pool_.emplace(std::move(*opened));
  }
  std::uint64_t append(const json& data, const std::vector<std::string>& tags = {}) {
    auto m = append_json_now(*pool_, data, tags, Durability::Fast);
    if (!m) throw std::runtime_error(m.error().display());
    return m->seq;
  }
  // Stores the bytes as they are, with no JSON encoding, so a test can plant a payload that does
  // not decode.
  std::uint64_t append_raw(std::span<const std::uint8_t> payload) {
    auto seq = append_frame(*pool_, payload, 1, Durability::Fast);
    if (!seq) throw std::runtime_error(seq.error().display());
    return *seq;
  }
  // The line of `seq` as the message read route writes it.
  std::string read_route_line(std::uint64_t seq) const {
    auto m = get_message(*pool_, seq);
    if (!m) throw std::runtime_error(m.error().display());
    return serialize_message_wire(*m).dump() + "\n";
  }
  // Dereferenced without a check, so `seq` must be a message the pool still retains.
  StoredFrame frame(std::uint64_t seq) const { return *get_frame(*pool_, seq); }
  PoolHeader header() const { return *snapshot_header(*pool_); }

 private:
  LocalClient client_;
  std::string name_;
  std::optional<Pool> pool_;
};

// A curl that keeps its response open (no buffering) until killed.
std::unique_ptr<Proc> open_curl(std::vector<std::string> args) {
  Io io;
  io.program = "curl";
  // curl honours -q, which skips its configuration file, only as the first argument. -N passes
  // data on as it arrives, which read_stdout_until() depends on, and --max-time bounds a tail that
  // would otherwise hang the test.
  std::vector<std::string> all{"-q", "-sS", "-N", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Proc>(all, io);
}

// start() has to run before get(), line() or any use of `server`, which is null until then. A
// PoolWriter needs only `env`.
class TailRoutes : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    server = std::make_unique<Server>(env, loopback_serve_options(std::move(extra)));
    ASSERT_TRUE(server->ready());
  }
  // -i puts the response headers in front of the body in `out`, so one request serves checks of
  // status, headers and body.
  Outcome get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server->local_url(path));
    return curl(args);
  }
  // The line of `seq`: what the message read route answers inside its
  // {"message": ...} envelope, and a line feed.
  std::string line(const std::string& pool, std::uint64_t seq) {
    // The envelope is cut off as text rather than parsed and dumped again, so the comparison stays
    // byte for byte. The 11 characters of the opening and the final brace are dropped, and the
    // line feed is added.
    const std::string body = body_of(get("/v0/pools/" + pool + "/messages/" + std::to_string(seq)).out);
    const std::string open = R"({"message":)";
    // The placeholder matches no real line, so the comparison in the test fails and shows the body
    // that came instead.
    if (!body.starts_with(open) || !body.ends_with("}")) return "<no message: " + body + ">";
    return body.substr(open.size(), body.size() - open.size() - 1) + "\n";
  }
  // Retries a tail until it is admitted (its status is 200), within a bound.
  bool admitted_within(const std::string& path, std::chrono::milliseconds limit) {
    // Each try is a complete tail request, so `path` should name a tail that ends quickly, such as
    // max=1 on a pool that has a message. The limit is checked only between tries.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (status_of(get(path).out) == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void TearDown() override {
    // Every test that started a server also checks that it shuts down with exit code 0. The
    // pointer is null if the test never got as far as start().
    if (server) {
      EXPECT_EQ(server->stop().code, 0);
    }
  }

  ServeEnv env;
  std::unique_ptr<Server> server;
};

// These requests are turned down before a stream begins, so each can have its own status. Once a
// 200 has been sent, a fault can only show inside the body or as a cut connection.
TEST_F(TailRoutes, RefusalsBeforeTheStream) {
  start();
  PoolWriter p(env, "p");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The timeout of 30001 is one above the limit; 30000 itself is accepted in the next test. The
  // %2F in the pool name gets through routing as part of one segment and is refused only when the
  // name is checked.
  const std::vector<Case> cases = {
      {"/v0/pools/p/tail?max=1&max=1", 400, "Failed to deserialize query string: duplicate field `max`"},
      {"/v0/pools/p/tail_lite3?timeout_ms=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/v0/pools/p/tail?gap_policy=Error", 400, R"({"error":{"kind":"Usage","message":"invalid tail gap policy"}})"},
      {"/v0/pools/p/tail_lite3?gap_policy=error", 400,
       R"({"error":{"kind":"Usage","message":"remote Lite3 tails do not support gap_policy=error because the stream has no error frame"}})"},
      {"/v0/pools/p/tail?timeout_ms=30001", 400,
       R"({"error":{"kind":"Usage","message":"tail timeout exceeds server limit"}})"},
      {"/v0/pools/a%2Fb/tail", 400,
       R"({"error":{"kind":"Usage","message":"pool name must not contain path separators"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome out = get(c.path);
    EXPECT_EQ(status_of(out.out), c.status);
    EXPECT_EQ(body_of(out.out), c.body);
    // JSON refusals carry the version header and plain-text ones do not. Comparing the two
    // booleans checks both directions with one line.
    const bool json_reply = c.body.starts_with("{");
    EXPECT_EQ(out.out.find("tarnwick-version: 0") != std::string::npos, json_reply);
  }
  Outcome post = curl({"-i", "-X", "POST", server->local_url("/v0/pools/p/tail")});
  EXPECT_EQ(status_of(post.out), 405);
}

// The two zeros act at different points. With timeout_ms=0 a missing pool gives an empty body,
// since it is not opened; with max=0 the same pool gives its error line, so opening comes before
// the count is applied.
TEST_F(TailRoutes, TimeoutZeroAndMaxZero) {
  start();
  PoolWriter p(env, "p");
  p.append({{"n", 1}});
  // The pool is never opened once the deadline has passed.
  Outcome none = get("/v0/pools/missing/tail?timeout_ms=0");
  EXPECT_EQ(status_of(none.out), 200);
  EXPECT_NE(none.out.find("content-type: application/jsonl"), std::string::npos);
  EXPECT_NE(none.out.find("tarnwick-version: 0"), std::string::npos);
  EXPECT_EQ(body_of(none.out), "");
  EXPECT_EQ(none.code, 0) << "a clean end";

  EXPECT_EQ(body_of(get("/v0/pools/p/tail?max=0").out), "");
  // The server maximum itself is accepted.
  EXPECT_EQ(body_of(get("/v0/pools/p/tail?max=1&timeout_ms=30000").out), line("p", 1));
  // A pool that cannot be opened still gives its one error line.
  Outcome missing = get("/v0/pools/missing/tail?max=0");
  EXPECT_EQ(status_of(missing.out), 200);
  const std::string error_line = body_of(missing.out);
  EXPECT_TRUE(error_line.starts_with(R"({"error":{"kind":"NotFound","message":"not found","path":")")) << error_line;
  EXPECT_TRUE(error_line.ends_with("missing.tarnwick\"}}\n")) << error_line;
}

TEST_F(TailRoutes, LinesAreTheReadRoutesTextWithTagsAndMax) {
  start();
  PoolWriter p(env, "p");
  // Collects values whose text could easily change on the way: negative zero, a non-ASCII letter,
  // a control character, the largest unsigned 64-bit number, 0.1, 1e300 and a mixed array.
  p.append({{"z", 1}, {"a", {{"y", -0.0}, {"b", "é\n\u0001"}}}, {"big", 18446744073709551615ull}, {"f", 0.1},
            {"e", 1e300}, {"l", {1, "x", nullptr, true}}},
           {"a"});
  p.append({{"n", 2}}, {"a", "b"});
  p.append({{"n", 3}}, {"b"});
  p.append({{"n", 4}}, {"b", "a", "c"});
  p.append({{"n", 5}}, {"a", "b"});

  // Without max the tail would stay open for further messages, so the short timeout is what ends
  // it after the fifth line.
  EXPECT_EQ(body_of(get("/v0/pools/p/tail?timeout_ms=200").out),
            line("p", 1) + line("p", 2) + line("p", 3) + line("p", 4) +
                line("p", 5));
  // Both tags, at most two delivered: the limit counts only what passes.
  EXPECT_EQ(body_of(get("/v0/pools/p/tail?tag=a&tag=b&max=2").out), line("p", 2) + line("p", 4));
  // since_seq is inclusive, but message 3 has only the tag "b", so the result starts at 4.
  EXPECT_EQ(body_of(get("/v0/pools/p/tail?since_seq=3&tag=a&timeout_ms=200").out),
            line("p", 4) + line("p", 5));
  EXPECT_EQ(body_of(get("/v0/pools/p/tail?tag=&timeout_ms=200").out), "") << "an empty tag is a tag";
}

TEST_F(TailRoutes, RetentionGapLineOrContinueFromTheOldest) {
  start();
  // A small pool with 200-character fillers soon drops its oldest messages. The loop appends until
  // the oldest sequence number is at least 10, so that a request for message 1 meets a real gap.
  PoolWriter p(env, "small", 64 * 1024);
  const std::string filler(200, 'x');
  std::uint64_t newest = 0;
  while (p.header().oldest_seq < 10) newest = p.append({{"f", filler}});
  // The expected text is built from the number read here, as the loop may end above 10. For an
  // oldest of 10 the message says that 1-9 are gone and that 10 is the next available.
  const std::uint64_t oldest = p.header().oldest_seq;

  Outcome gap = get("/v0/pools/small/tail?since_seq=1&gap_policy=error&timeout_ms=500");
  EXPECT_EQ(status_of(gap.out), 200);
  const std::string gap_line = body_of(gap.out);
  // Exactly one line feed means the error is the whole body: no message follows it, although
  // retained ones exist.
  ASSERT_EQ(std::count(gap_line.begin(), gap_line.end(), '\n'), 1) << gap_line;
  auto error = json::parse(gap_line).at("error");
  EXPECT_EQ(error.at("kind"), "RetentionGap");
  EXPECT_EQ(error.at("seq"), 1);
  EXPECT_EQ(error.at("message"), "messages 1-" + std::to_string(oldest - 1) +
                                     " are no longer retained; the next available message is " +
                                     std::to_string(oldest));

  // The empty string leaves the parameter off, which shows that continuing from the oldest message
  // is also the default.
  for (const std::string policy : {"&gap_policy=continue", ""}) {
    SCOPED_TRACE(policy);
    Outcome from_oldest = get("/v0/pools/small/tail?since_seq=1&max=1" + policy);
    EXPECT_EQ(body_of(from_oldest.out), line("small", oldest));
  }
  // Without since_seq a tail starts at the oldest retained message, not at the newest.
  EXPECT_EQ(body_of(get("/v0/pools/small/tail?max=1").out), line("small", oldest));
  EXPECT_EQ(body_of(get("/v0/pools/small/tail?max=1&since_seq=" + std::to_string(newest)).out),
            line("small", newest));
}

TEST_F(TailRoutes, SinceAboveTheNewestWaitsForIt) {
  start();
  PoolWriter p(env, "p");
  p.append({{"n", 1}});
  // Asks for message 3 while only 1 exists. It does not matter whether curl connects before or
  // after the two appends below: message 3 alone must come out either way, so the test needs no
  // sleep.
  auto tail = open_curl({server->local_url("/v0/pools/p/tail?since_seq=3&max=1")});
  p.append({{"n", 2}});
  p.append({{"n", 3}});
  Outcome out = tail->wait();
  EXPECT_EQ(out.code, 0) << out.err;
  // open_curl() does not pass -i, so the output is the body alone and can be compared without
  // body_of().
  EXPECT_EQ(out.out, line("p", 3));
}

TEST_F(TailRoutes, Lite3FramesWithoutPrefix) {
  start();
  PoolWriter p(env, "p");
  p.append({{"n", 1}}, {"a"});
  p.append({{"n", 2}, {"s", std::string(300, 'q')}});
  Outcome out = get("/v0/pools/p/tail_lite3?timeout_ms=300");
  EXPECT_EQ(status_of(out.out), 200);
  EXPECT_NE(out.out.find("content-type: application/x-tarnwick-lite3-stream"), std::string::npos);
  EXPECT_NE(out.out.find("tarnwick-version: 0"), std::string::npos);
  std::string want;
  // Builds the expected stream as header and payload for each message, back to back. The body must
  // equal it exactly, so nothing may stand before the first frame or between the two.
  for (std::uint64_t seq : {1u, 2u}) {
    StoredFrame f = p.frame(seq);
    auto header = Lite3FrameHeader{seq, f.time, static_cast<std::uint32_t>(f.payload.size())}.encode();
    want.append(header.begin(), header.end());
    want.append(f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(body_of(out.out), want);
  // A start probe of a retained message passes; of a later one too.
  EXPECT_EQ(body_of(get("/v0/pools/p/tail_lite3?since_seq=2&timeout_ms=300").out), want.substr(want.size() - 20 - p.frame(2).payload.size()));
  // Message 9 does not exist yet, which is no reason to refuse the tail. The zero timeout ends it
  // at once, so only the status is of interest.
  EXPECT_EQ(status_of(get("/v0/pools/p/tail_lite3?since_seq=9&timeout_ms=0").out), 200);
}

TEST_F(TailRoutes, MissingPoolAndDamagedPayloads) {
  start();
  // JSON lines: one error line. Lite3: 200 and a body that never ends properly.
  for (std::string query : {"", "?since_seq=1"}) {
    SCOPED_TRACE(query);
    Outcome lite3 = get("/v0/pools/missing/tail_lite3" + query);
    EXPECT_EQ(status_of(lite3.out), 200);
    // Lite3 has no error frame, so the failure shows as a body cut off before its proper end,
    // which curl reports with a non-zero exit code.
    EXPECT_NE(lite3.code, 0) << "curl sees the cut";
    // HTTP/2 sends the status before it resets the stream.
    Outcome h2 = get("/v0/pools/missing/tail_lite3" + query, {"--http2-prior-knowledge"});
    EXPECT_EQ(status_of(h2.out), 200) << h2.out << h2.err;
    EXPECT_NE(h2.code, 0) << "curl sees the reset";
  }
  Outcome lines = get("/v0/pools/missing/tail");
  EXPECT_EQ(lines.code, 0);
  // The same missing pool over JSON lines is a complete response, so curl exits with 0 and the
  // error is read from the body.
  EXPECT_EQ(json::parse(body_of(lines.out)).at("error").at("kind"), "NotFound");

  PoolWriter p(env, "bad");
  const std::vector<std::uint8_t> junk(64, 0xAB);
  p.append_raw(junk);
  // With since_seq the damaged message is examined before the reply starts, so the client gets a
  // real 500. The JSON-lines tail below has already sent its 200 when it meets the same payload,
  // and reports the same kind as a line in the stream.
  Outcome probe = get("/v0/pools/bad/tail_lite3?since_seq=1");
  EXPECT_EQ(status_of(probe.out), 500);
  EXPECT_EQ(json::parse(body_of(probe.out)).at("error").at("kind"), "Corrupt");
  Outcome in_stream = get("/v0/pools/bad/tail?timeout_ms=300");
  EXPECT_EQ(status_of(in_stream.out), 200);
  EXPECT_EQ(json::parse(body_of(in_stream.out)).at("error").at("kind"), "Corrupt");
}

TEST_F(TailRoutes, BusyBeyondThePermitsAndFreedWhenTheClientLeaves) {
  start({"--max-tail-concurrency", "1"});
  PoolWriter p(env, "p");
  p.append({{"n", 1}});
  // With no max and no further messages this tail stays open and keeps the only permit.
  auto first = open_curl({server->local_url("/v0/pools/p/tail")});
  // Waiting for the first line makes sure this tail has been admitted before the next request is
  // sent; otherwise the two could race for the permit.
  ASSERT_TRUE(first->read_stdout_until([](const std::string& s) { return s.find('\n') != std::string::npos; }));

  Outcome busy = get("/v0/pools/p/tail?max=1");
  EXPECT_EQ(status_of(busy.out), 423);
  EXPECT_EQ(body_of(busy.out), R"({"error":{"kind":"Busy","message":"too many concurrent tail requests"}})");
  EXPECT_EQ(status_of(get("/v0/pools/p/tail_lite3?max=1").out), 423) << "both routes share the permits";

  // The first client leaves while its tail is idle: its permit comes back
  // long before the tail's 30-second deadline.
  ::kill(first->pid(), SIGKILL);
  // Collects the killed curl, so its connection is closed before the retries begin.
  first->wait();
  EXPECT_TRUE(admitted_within("/v0/pools/p/tail?max=1", 5s));

  // A HEAD reply never reads its body, and frees its permit as promptly.
  Outcome head = curl({"-I", server->local_url("/v0/pools/p/tail")});
  EXPECT_EQ(status_of(head.out), 200);
  EXPECT_NE(head.out.find("content-type: application/jsonl"), std::string::npos);
  EXPECT_TRUE(admitted_within("/v0/pools/p/tail?max=1", 5s));
}

// Stands outside the fixture because the key must be prepared in the environment before the server
// starts, and because the server runs with its default options instead of the loopback ones.
TEST(TailRoutesHttps, BearerKeyAdmitsAndItsAbsenceIsRefused) {
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  Server server(env);
  ASSERT_TRUE(server.ready());
  PoolWriter p(env, "p");
  p.append({{"n", 1}}, {"t"});
  const std::vector<std::string> tls{"--cacert", server.cacert()};
  // Adds the CA certificate to each request, so the calls below differ only in their authorization
  // header and path.
  auto with = [&](std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), tls.begin(), tls.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.https_url(path));
    return curl(args);
  };
  const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + access_secret_of(key)};
  Outcome lines = with(bearer, "/v0/pools/p/tail?max=1");
  EXPECT_EQ(status_of(lines.out), 200) << lines.out << lines.err;
  // The expected line is read through the library, since the fixture's line() asks a loopback
  // server that this test does not have.
  EXPECT_EQ(body_of(lines.out), p.read_route_line(1));
  Outcome frames = with(bearer, "/v0/pools/p/tail_lite3?max=1&since_seq=1");
  EXPECT_EQ(status_of(frames.out), 200);
  // Only the length is compared, one header plus one payload; the frame contents are checked in
  // the loopback test above.
  EXPECT_EQ(body_of(frames.out).size(), kLite3FrameHeaderSize + p.frame(1).payload.size());

  Outcome missing = with({}, "/v0/pools/p/tail?max=1");
  EXPECT_EQ(status_of(missing.out), 401);
  EXPECT_EQ(body_of(missing.out), R"({"error":{"kind":"Permission","message":"missing access key"}})");
  Outcome wrong = with({"-H", "Authorization: Bearer " + std::string(64, '0')}, "/v0/pools/p/tail_lite3");
  EXPECT_EQ(status_of(wrong.out), 401);
  // There is no fixture TearDown here, so the exit code is checked by hand.
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
