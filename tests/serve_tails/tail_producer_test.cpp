// The tail producer on a thread of its own against a real pool directory:
// what reaches the body, how a revoked key and a departed reader end it,
// and the error chunks of each framing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "api/client.hpp"
#include "api/lite3_frame.hpp"
#include "api/message.hpp"
#include "api/messages.hpp"
#include "serve/error_reply.hpp"
#include "serve/tail_routes.hpp"
#include "support/engine_support.hpp"
#include "support/memory_keys.hpp"

namespace tarnwick::serve {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::TailOptions;

using api::AccessGrant;
using api::Lite3FrameHeader;
using api::LocalClient;
using api::get_frame;
using api::get_message;
using api::kLite3FrameHeaderSize;
using api::serialize_message_wire;

namespace {

using namespace std::chrono_literals;
using access_store::AccessKeyStore;
using Clock = std::chrono::steady_clock;

// What the body handed out, read the way a connection does: poll until a
// piece comes, or give up after `limit`.
class BodyReader {
 public:
  // Nothing runs `io_`, so a wake-up sent to this waker resumes no code here. Progress comes from
  // the repeated poll() in next().
  explicit BodyReader(std::unique_ptr<BodyStream> body)
      : body_(std::move(body)), waker_(std::make_shared<Waker>(io_.get_executor())) {}
  // Returns nullopt only when no piece came within the limit. An End piece is a value, so tests
  // assert on the optional before they look at its kind.
  std::optional<StreamPiece> next(Clock::duration limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto piece = body_->poll(waker_)) return piece;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // Everything up to the body's end, and how it ended.
  std::pair<std::string, StreamPiece::Kind> rest(Clock::duration limit = 10s) {
    // The limit applies to each wait for a piece, not to the whole read. Running out of time is
    // also returned as End, together with the data read so far.
    std::string data;
    for (;;) {
      auto piece = next(limit);
      if (!piece) return {data, StreamPiece::Kind::End};
      if (piece->kind != StreamPiece::Kind::Data) return {data, piece->kind};
      data += piece->data;
    }
  }
  // Destroying the body is how a test plays a client that has gone away; next() must not be called
  // afterwards.
  void drop() { body_.reset(); }

 private:
  // Declared before `waker_`, which is built from its executor, and therefore destroyed after it.
  boost::asio::io_context io_;
  std::unique_ptr<BodyStream> body_;
  std::shared_ptr<Waker> waker_;
};

// The single permit tells whether the producer is alive: start() takes it, the job carries it into
// the thread, and it is available again only once the producer has let go of it. One producer can
// run at a time.
class TailProducer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IssuedKey issued = testing::issue_memory_key();
    store = std::move(issued.store);
    key_id = issued.id;
    grant = issued.grant;
    ASSERT_TRUE(create_pool_job(dir.path(), std::nullopt, "p", 1 << 20));
  }
  // Destroying a joinable std::thread terminates the process, so the join has to happen before the
  // members go. The BodyReader is a local of the test body and is already destroyed, so a producer
  // still running at this point has lost its reader and can end.
  void TearDown() override {
    if (producer.joinable()) producer.join();
  }
  // A non-zero `filler` adds a second field of that many characters, which makes the message
  // large.
  void append(int n, std::vector<std::string> tags = {}, std::size_t filler = 0) {
    nlohmann::json data{{"n", n}};
    if (filler > 0) data["f"] = std::string(filler, 'f');
    auto m = append_message_job(dir.path(), std::nullopt, "p", data, tags, Durability::Fast);
    ASSERT_TRUE(m) << m.error().display();
  }
  // Starts the producer of a tail of `pool` and hands back its body.
  BodyReader start(StreamFormat format, TailOptions options = {}, std::string pool = "p",
                   Clock::duration timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    // Splits the stream into two ends: `frames` goes to the producer with the job, and `body` goes
    // back to the test. Both sides are given the same deadline and the same grant.
    TailStreamParts parts = open_tail_stream(std::move(options), format, deadline, grant);
    // Dereferencing try_acquire() requires a free permit, so an earlier producer must have ended
    // before start() is called again.
    TailJob job{dir.path(), std::move(pool), deadline, grant, *permits.try_acquire(), std::move(parts.frames)};
    // The lambda is mutable so that the job, with its permit, can be moved on into
    // run_tail_task(). `producer` must not be joinable at this assignment, because assigning over
    // a running thread calls std::terminate.
    producer = std::thread([job = std::move(job)]() mutable { run_tail_task(std::move(job)); });
    return BodyReader(std::move(parts.body));
  }
  // The producer has ended once its permit is back.
  bool producer_ended_within(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (permits.available() == 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  testing::TempDir dir;
  std::unique_ptr<AccessKeyStore> store;
  std::string key_id;
  std::optional<AccessGrant> grant;
  PermitPool permits{1};
  std::thread producer;
};

// Folds a time-out, an End and an Abort into one marker, so a test can compare the result as a
// plain string.
std::string data_of(const std::optional<StreamPiece>& piece) {
  if (!piece || piece->kind != StreamPiece::Kind::Data) return "<no data>";
  return piece->data;
}

// Of the three messages the tag "b" leaves 2 and 3, and with max = 2 the stream ends by itself
// after them, with no need for the deadline.
TEST_F(TailProducer, LinesAreTheStoredMessagesWrittenAsTheReadRouteWrites) {
  append(1, {"a"});
  append(2, {"a", "b"});
  append(3, {"b"});
  TailOptions options;
  options.tags = {"b"};
  options.max = 2;
  BodyReader body = start(StreamFormat::JsonLines, options);
  std::string want;
  auto opened = LocalClient(dir.path()).open_pool(PoolTarget::name("p"));
  ASSERT_TRUE(opened);
  for (std::uint64_t seq : {2u, 3u}) {
    auto stored = get_message(*opened, seq);
    ASSERT_TRUE(stored);
    want += serialize_message_wire(*stored).dump() + "\n";
  }
  auto [got, end] = body.rest();
  EXPECT_EQ(got, want);
  EXPECT_EQ(end, StreamPiece::Kind::End) << "max reached";
  EXPECT_TRUE(producer_ended_within(10s));
}

// The 7 is only a value in the payload. As the first message in the pool it has sequence number 1,
// which is what get_frame() and the rebuilt header use.
TEST_F(TailProducer, Lite3FramesAreHeaderAndStoredPayload) {
  append(7, {"x"});
  TailOptions options;
  options.max = 1;
  BodyReader body = start(StreamFormat::Lite3, options);
  const std::string frame = data_of(body.next());
  auto opened = LocalClient(dir.path()).open_pool(PoolTarget::name("p"));
  ASSERT_TRUE(opened);
  auto stored = get_frame(*opened, 1);
  ASSERT_TRUE(stored);
  // Fatal on purpose: substr() below throws if the frame is shorter than the header.
  ASSERT_EQ(frame.size(), kLite3FrameHeaderSize + stored->payload.size());
  const auto header = Lite3FrameHeader{1, stored->time, static_cast<std::uint32_t>(stored->payload.size())}.encode();
  EXPECT_EQ(frame.substr(0, kLite3FrameHeaderSize), std::string(header.begin(), header.end()));
  EXPECT_EQ(frame.substr(kLite3FrameHeaderSize), std::string(stored->payload.begin(), stored->payload.end()));
}

TEST_F(TailProducer, RevokedKeyEndsTheStreamCleanlyAtItsNextMessage) {
  append(1);
  BodyReader body = start(StreamFormat::JsonLines);
  // Reading one chunk first proves that the stream was running with a valid key before the key is
  // revoked.
  EXPECT_NE(data_of(body.next()), "<no data>");
  ASSERT_TRUE(store->revoke_access_key(key_id));
  // Idle, the revoked tail stays open: it learns of it with its next message.
  append(2);
  auto end = body.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, StreamPiece::Kind::End) << "no error chunk, no more messages";
  EXPECT_TRUE(producer_ended_within(10s));
}

// Both messages are already queued and the producer is gone when the key is revoked, so only the
// reading side is left to hold them back. The first piece must be End although data is waiting.
TEST_F(TailProducer, ChunkQueuedBeforeRevocationIsNotDelivered) {
  append(1);
  append(2);
  TailOptions options;
  options.max = 2;
  BodyReader body = start(StreamFormat::JsonLines, options);
  ASSERT_TRUE(producer_ended_within(10s)) << "both chunks queued, then the end";
  ASSERT_TRUE(store->revoke_access_key(key_id));
  auto end = body.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, StreamPiece::Kind::End);
}

// The pool does not exist, which would otherwise produce an error line. Getting End as the first
// piece shows that a revoked key silences that error too.
TEST_F(TailProducer, KeyRevokedBeforeTheStartSendsNothing) {
  ASSERT_TRUE(store->revoke_access_key(key_id));
  BodyReader body = start(StreamFormat::JsonLines, {}, "missing");
  auto end = body.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, StreamPiece::Kind::End) << "not even the open error";
}

// The deadline is 60 seconds away and the permit must be back within 5, so the deadline cannot be
// what ends the producer.
TEST_F(TailProducer, DepartedReaderEndsAnIdleProducerLongBeforeItsDeadline) {
  append(1);
  BodyReader body = start(StreamFormat::JsonLines, {}, "p", 60s);
  EXPECT_NE(data_of(body.next()), "<no data>");
  body.drop();
  EXPECT_TRUE(producer_ended_within(5s)) << "the thread and the permit come back while the pool is idle";
}

TEST_F(TailProducer, DepartedReaderEndsAProducerHeldBackByAFullChannel) {
  // Each message a chunk of its own: 16 are queued, the rest wait for room.
  for (int i = 0; i < 40; ++i) append(i, {}, 9000);
  BodyReader body = start(StreamFormat::JsonLines, {}, "p", 60s);
  // With nobody reading, the permit is still out after 200 ms, which shows that the producer is
  // running when the body is dropped.
  EXPECT_FALSE(producer_ended_within(200ms));
  body.drop();
  EXPECT_TRUE(producer_ended_within(5s));
}

// The same failure ends differently by framing: JSON lines give one error line and then End, while
// Lite3 gives an Abort with no data before it.
TEST_F(TailProducer, OpenFailureIsOneErrorLineOrAnAbandonedLite3Body) {
  BodyReader lines = start(StreamFormat::JsonLines, {}, "missing");
  const std::string line = data_of(lines.next());
  EXPECT_TRUE(line.starts_with(R"({"error":{"kind":"NotFound","message":"not found","path":")")) << line;
  EXPECT_TRUE(line.ends_with("missing.tarnwick\"}}\n")) << line;
  auto end = lines.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, StreamPiece::Kind::End);
  // Both the thread object and the only permit must be free again before the second start().
  producer.join();

  BodyReader frames = start(StreamFormat::Lite3, {}, "missing");
  auto cut = frames.next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, StreamPiece::Kind::Abort);
}

// The keys come out in alphabetical order, whatever order the error was built in, and the hint is
// left out of the text sent to the client.
TEST(TailErrorFrames, SortedEnvelopePerFraming) {
  const Error error = Error(ErrorKind::RetentionGap)
                          .with_message("messages 1-2 are no longer retained")
                          .with_hint("never sent")
                          .with_seq(1)
                          .with_offset(9)
                          .with_path("/pools/p.tarnwick");
  const std::string json =
      R"({"error":{"kind":"RetentionGap","message":"messages 1-2 are no longer retained","offset":9,)"
      R"("path":"/pools/p.tarnwick","seq":1}})";
  EXPECT_EQ(encode_error_json(error), json);
  EXPECT_EQ(error_frame(error, StreamFormat::JsonLines), json + "\n");
  EXPECT_EQ(error_frame(error, StreamFormat::EventStream), "event: error\ndata: " + json + "\n\n");
  EXPECT_EQ(error_frame(error, StreamFormat::Lite3), std::nullopt);
  // With only a kind set, the message falls back to "error" and the keys for offset, path and seq
  // are absent rather than null.
  EXPECT_EQ(encode_error_json(Error(ErrorKind::Internal)), R"({"error":{"kind":"Internal","message":"error"}})");
}

}  // namespace
}  // namespace tarnwick::serve
