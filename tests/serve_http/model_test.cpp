// The model's pieces on their own: request targets, the bounded body
// channel, body reading under the limit and the drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "serve/body_channel.hpp"
#include "serve/http_layers.hpp"
#include "serve/http_model.hpp"

namespace tarnwick::testing {
using core::Result;

namespace {

namespace asio = boost::asio;
using serve::SendResult;
using serve::StreamPiece;

// A request's owned text (what HTTP/2 and tests give it) stays where it was
// copied while more is added, past a block's size too, and when the
// request moves.
TEST(RequestText, OwnedCopiesStayValidAsMoreIsAddedAndTheRequestMoves) {
  serve::Request request;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = "x-field-" + std::to_string(i);
    // Lengths cycle from 0 to 39, so empty values are covered too (i = 0, 40, 80 and so on). Entry
    // 150 is the long one: 5000 copies of 'u', since 150 % 26 is 20.
    std::string value(i == 150 ? 5000 : static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26));
    // Must come before the moves into `expected` on the next line, which leave `name` and `value`
    // without their text.
    request.headers.add(name, value);
    expected.emplace_back(std::move(name), std::move(value));
  }
  request.method = request.own(std::string("PATCH"));
  request.target = request.own(std::string(3000, '/'));
  // Everything below is read through `moved`, so a view that pointed into the old object itself
  // would show up here.
  serve::Request moved = std::move(request);
  ASSERT_EQ(moved.headers.fields().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(moved.headers.fields()[i].name, expected[i].first);
    EXPECT_EQ(moved.headers.fields()[i].value, expected[i].second);
  }
  EXPECT_EQ(moved.headers.find("x-field-150"), std::optional<std::string_view>(expected[150].second));
  EXPECT_EQ(moved.method, "PATCH");
  EXPECT_EQ(moved.target, std::string(3000, '/'));
}

// Covers a path with and without a query, an absolute URL, a lone "*" and a bare host with port.
// The escape in "a%2Fb" has to survive, as decoding it would turn one path segment into two. The
// first '?' splits, so "/x?a?b" gives the query "a?b".
TEST(RequestTarget, SplitsWithoutDecoding) {
  struct Case {
    const char* target;
    const char* path;
    // Absent and empty differ: "/healthz" has no query, while "/x?" has an empty one.
    std::optional<std::string> query;
    std::optional<std::string> authority;
  };
  const Case cases[] = {
      {"/v0/pools/a%2Fb/tail?tag=x&tag=y", "/v0/pools/a%2Fb/tail", "tag=x&tag=y", std::nullopt},
      {"/healthz", "/healthz", std::nullopt, std::nullopt},
      {"/x?", "/x", "", std::nullopt},
      {"/x?a?b", "/x", "a?b", std::nullopt},
      {"http://localhost:9000/ui?x=1", "/ui", "x=1", "localhost:9000"},
      {"http://localhost", "/", std::nullopt, "localhost"},
      {"http://localhost?q", "/", "q", "localhost"},
      {"*", "*", std::nullopt, std::nullopt},
      {"example.com:443", "", std::nullopt, "example.com:443"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so a query or authority left from the case before cannot hide
    // one that was not set.
    serve::Request r;
    r.target = c.target;
    serve::split_target(r);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
    EXPECT_EQ(r.authority, c.authority) << c.target;
  }
}

// Pulls everything ready from a body without waiting.
std::vector<StreamPiece> drain_ready(serve::BodyStream& body, asio::io_context& io) {
  auto waker = std::make_shared<serve::Waker>(io.get_executor());
  std::vector<StreamPiece> pieces;
  // Ends in two ways: poll gives nothing because the queue is empty but still open, or the piece
  // just taken was the last. The io_context is not run here, so nothing new can arrive in between.
  while (auto piece = body.poll(waker)) {
    // Read before the piece is moved into the vector.
    const bool last = piece->kind != StreamPiece::Kind::Data;
    pieces.push_back(std::move(*piece));
    if (last) break;
  }
  return pieces;
}

TEST(BodyChannel, HoldsAtMostItsCapacityAndEndsAfterWhatIsQueued) {
  asio::io_context io;
  auto channel = serve::make_body_channel(3);
  EXPECT_EQ(channel.sender.try_send("a"), SendResult::Queued);
  EXPECT_EQ(channel.sender.try_send("b"), SendResult::Queued);
  EXPECT_EQ(channel.sender.try_send("c"), SendResult::Queued);
  EXPECT_EQ(channel.sender.try_send("d"), SendResult::Full);
  // Closing works on a full queue: the end takes none of the three places, so the drain below gets
  // three data pieces and then End.
  channel.sender.close();
  // The queue is still full here, so this also shows that Closed takes precedence over Full.
  EXPECT_EQ(channel.sender.try_send("e"), SendResult::Closed);
  const auto pieces = drain_ready(*channel.body, io);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].data + pieces[1].data + pieces[2].data, "abc");
  EXPECT_EQ(pieces[3].kind, StreamPiece::Kind::End);
}

TEST(BodyChannel, DroppedBodyClosesTheProducersEnd) {
  auto channel = serve::make_body_channel();
  EXPECT_FALSE(channel.sender.receiver_gone());
  // Destroying the body is the whole signal; the sender learns of it without any call on the
  // channel.
  channel.body.reset();
  EXPECT_TRUE(channel.sender.receiver_gone());
  EXPECT_EQ(channel.sender.try_send("x"), SendResult::Closed);
}

TEST(BodyChannel, AbortComesAfterTheQueuedPiecesEvenWhenFull) {
  asio::io_context io;
  auto channel = serve::make_body_channel(1);
  EXPECT_EQ(channel.sender.try_send("a"), SendResult::Queued);
  // The one place is taken by "a", so the abort must get through without a free place, and without
  // pushing "a" out.
  channel.sender.abort();
  const auto pieces = drain_ready(*channel.body, io);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data, "a");
  EXPECT_EQ(pieces[1].kind, StreamPiece::Kind::Abort);
}

TEST(BodyChannel, PieceTakenWhenNoLongerWantedEndsTheBodyCleanly) {
  asio::io_context io;
  bool wanted = true;
  // The predicate holds `wanted` by reference, so changing the variable later changes its answer.
  auto channel = serve::make_body_channel(16, [&] { return wanted; });
  channel.sender.try_send("a");
  channel.sender.try_send("b");
  auto waker = std::make_shared<serve::Waker>(io.get_executor());
  EXPECT_EQ(channel.body->poll(waker)->data, "a");
  // "b" was queued while still wanted. The check therefore happens when a piece is taken: "b" is
  // discarded and the reader sees End, not Abort.
  wanted = false;
  EXPECT_EQ(channel.body->poll(waker)->kind, StreamPiece::Kind::End);
}

TEST(BodyChannel, WaitingSendResumesWhenRoomIsMade) {
  asio::io_context io;
  auto channel = serve::make_body_channel(1);
  channel.sender.try_send("a");
  auto sending = asio::co_spawn(io, channel.sender.send("b"), asio::use_future);
  // Runs the coroutine up to the point where it suspends for lack of room. Nothing else runs this
  // context, so the zero wait below just looks at the future and cannot race.
  io.poll();
  EXPECT_NE(sending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto waker = std::make_shared<serve::Waker>(io.get_executor());
  // Taking "a" frees the single place and lets the suspended send go on, but its coroutine resumes
  // only when the context is polled again.
  EXPECT_EQ(channel.body->poll(waker)->data, "a");
  // A context that ran out of work counts as stopped, and poll() would then return at once without
  // running anything.
  io.restart();
  io.poll();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(channel.body->poll(waker)->data, "b");
}

// A body source of scripted pieces.
class ScriptedSource final : public serve::BodySource {
 public:
  // The declared length is independent of the pieces, so a test can leave it out.
  ScriptedSource(std::vector<std::string> pieces, std::optional<std::uint64_t> declared)
      : pieces_(pieces.begin(), pieces.end()), declared_(declared) {}
  asio::awaitable<Result<std::string>> read() override {
    // An empty string stands for the end of the body, so a script should hold no empty piece
    // before its last.
    if (pieces_.empty()) co_return std::string();
    // Moved out first, because pop_front destroys the element.
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  bool finished() const override { return pieces_.empty(); }
  // Shows how much was not read, which tells a refusal up front from one made halfway.
  std::size_t left() const { return pieces_.size(); }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::uint64_t> declared_;
};

// The source is shared so that the caller can still inspect it after the body is gone. No limit
// value means no limit.
serve::BodyResult<std::string> read_all(std::shared_ptr<ScriptedSource> source, std::optional<std::size_t> limit) {
  asio::io_context io;
  serve::RequestBody body(source);
  body.set_limit(limit);
  auto reading = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<serve::BodyResult<std::string>> {
        auto all = co_await body.read_all();
        co_return all;
      },
      asio::use_future);
  // Runs the read to its end on this thread. The coroutine uses `body` by reference, so it has to
  // finish before this function returns.
  io.run();
  return reading.get();
}

TEST(BodyLimit, ReadersEnforceItOnDeclaredAndOnReceivedLengths) {
  // The limit is inclusive: 4 bytes declared and received pass a limit of 4.
  auto exact = read_all(std::make_shared<ScriptedSource>(std::vector<std::string>{"ab", "cd"}, 4), 4);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "abcd");

  // A declared length over the limit is refused before anything is read.
  auto declared = std::make_shared<ScriptedSource>(std::vector<std::string>{"ab", "cde"}, 5);
  auto refused = read_all(declared, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, serve::BodyFailure::LengthLimit);
  // Both pieces are still there: 5 declared against 4 allowed was enough.
  EXPECT_EQ(declared->left(), 2u);

  // Without a declared length, the bytes received decide.
  auto chunked = read_all(std::make_shared<ScriptedSource>(std::vector<std::string>{"ab", "cde"}, std::nullopt), 4);
  ASSERT_FALSE(chunked.has_value());
  // "ab" fits with 2 bytes, then "cde" brings the total to 5, over the limit of 4.
  EXPECT_EQ(chunked.error().failure, serve::BodyFailure::LengthLimit);

  const auto reply = serve::body_read_rejection(chunked.error());
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(std::get<std::string>(reply.body), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(reply.headers.find("content-type"), "text/plain; charset=utf-8");

  auto unlimited = read_all(std::make_shared<ScriptedSource>(std::vector<std::string>{"ab", "cde"}, std::nullopt), {});
  EXPECT_EQ(unlimited.value(), "abcde");
}

TEST(Drain, ReadsAtMostItsBytesAndLeavesTheBodyRefused) {
  asio::io_context io;
  std::vector<std::string> pieces(100, std::string(16 * 1024, 'x'));
  auto source = std::make_shared<ScriptedSource>(pieces, std::nullopt);
  serve::RequestBody body(source);
  // Taken before the body is moved into the coroutine below; this handle is how the counters stay
  // readable afterwards.
  auto state = body.state();
  auto draining = asio::co_spawn(io, serve::drain_request_body(std::move(body)), asio::use_future);
  io.run();
  draining.get();
  EXPECT_TRUE(state->refused);
  // 64 KiB and not more than one piece beyond: five pieces of 16 KiB.
  EXPECT_EQ(state->received, 5u * 16 * 1024);
  EXPECT_EQ(source->left(), 95u);
}

}  // namespace
}  // namespace tarnwick::testing
