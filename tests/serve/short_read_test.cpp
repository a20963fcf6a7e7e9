// A read that tells the reactor it emptied the socket: every byte that
// arrives after it is still read, however the loop's polls fall between the
// reads, and it reads what the socket's own read reads.
#include "serve/short_read.hpp"

#include <poll.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Read {
  bool done = false;
  boost::system::error_code ec;
  std::string bytes;
};

class Loopback {
 public:
  Loopback() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer_.connect(acceptor.local_endpoint());
    acceptor.accept(reader_);
    reader_.non_blocking(true);
    reader_.set_option(tcp::no_delay(true));
    writer_.set_option(tcp::no_delay(true));
  }

  void send(const std::string& bytes) { asio::write(writer_, asio::buffer(bytes)); }
  void end() { writer_.shutdown(tcp::socket::shutdown_send); }

  // The sign that sent bytes have arrived: the reader's socket polls
  // readable (within 10 s).
  bool readable() {
    pollfd p{reader_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  // Starts a read of up to `room` bytes, the short one or the socket's own.
  std::shared_ptr<Read> start(std::size_t room, bool own = false, asio::cancellation_slot slot = {}) {
    auto read = std::make_shared<Read>();
    auto buffer = std::make_shared<std::string>(room, '\0');
    auto done = [read, buffer](boost::system::error_code ec, std::size_t n) {
      read->done = true;
      read->ec = ec;
      read->bytes.assign(buffer->data(), n);
    };
    if (own) {
      reader_.async_read_some(asio::buffer(*buffer), done);
    } else {
      async_read_short(reader_, asio::buffer(*buffer), asio::bind_cancellation_slot(slot, done));
    }
    return read;
  }

  // Runs what is ready now, without waiting: the loop polls the sockets
  // (the guard's work makes it poll even with no read queued).
  void poll() {
    io_.restart();
    io_.poll();
  }

  // Runs until `read` is done, waiting at most 10 s for it.
  bool finish(const Read& read) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io_.restart();
    while (!read.done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    return read.done;
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  tcp::socket reader_{io_};
  tcp::socket writer_{io_};
};

TEST(ShortRead, EveryByteIsReadWhereverTheLoopPolledBetweenReads) {
  // A read that filled its buffer may have left bytes: the next read takes
  // them at once, with no new readiness to come.
  {
    Loopback link;
    link.send("0123456789");
    ASSERT_TRUE(link.readable());
    link.poll();  // the loop takes the readiness while no read waits
    for (const char* want : {"0123", "4567", "89"}) {
      auto read = link.start(4);
      link.poll();
      ASSERT_TRUE(read->done) << "reading " << want;
      EXPECT_EQ(read->bytes, want);
    }
  }
  // A read that left room emptied the socket; bytes that come after it,
  // and whose readiness the loop takes before the next read starts, are
  // read at once all the same.
  {
    Loopback link;
    link.send("ab");
    ASSERT_TRUE(link.readable());
    auto first = link.start(64);
    ASSERT_TRUE(link.finish(*first));
    EXPECT_EQ(first->bytes, "ab");
    link.send("cd");
    ASSERT_TRUE(link.readable());
    link.poll();
    auto next = link.start(64);
    link.poll();
    ASSERT_TRUE(next->done);
    EXPECT_EQ(next->bytes, "cd");
  }
  // A read started on an empty socket waits for what comes, and then the
  // end comes as the end.
  {
    Loopback link;
    link.send("ab");
    ASSERT_TRUE(link.readable());
    auto first = link.start(64);
    ASSERT_TRUE(link.finish(*first));
    auto waiting = link.start(64);
    link.poll();
    EXPECT_FALSE(waiting->done);
    link.send("cd");
    ASSERT_TRUE(link.finish(*waiting));
    EXPECT_EQ(waiting->bytes, "cd");
    link.end();
    auto last = link.start(64);
    ASSERT_TRUE(link.finish(*last));
    EXPECT_EQ(last->ec, asio::error::eof);
    EXPECT_EQ(last->bytes, "");
  }
}

TEST(ShortRead, ACancelledReadTakesNoBytesAndTheNextReadGetsThem) {
  Loopback link;
  link.send("ab");
  ASSERT_TRUE(link.readable());
  auto first = link.start(64);
  ASSERT_TRUE(link.finish(*first));
  asio::cancellation_signal cancel;
  auto waiting = link.start(64, false, cancel.slot());
  link.poll();
  ASSERT_FALSE(waiting->done);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(link.finish(*waiting));
  EXPECT_EQ(waiting->ec, asio::error::operation_aborted);
  link.send("xy");
  auto next = link.start(64);
  ASSERT_TRUE(link.finish(*next));
  EXPECT_EQ(next->bytes, "xy");
}

TEST(ShortRead, ReadsWhatTheSocketsOwnReadReadsOverRandomPiecesAndRooms) {
  Loopback link;
  std::mt19937 random(20261218);
  std::string sent;
  std::string got;
  for (int round = 0; round < 400; ++round) {
    std::string piece(std::uniform_int_distribution<std::size_t>(1, 9000)(random), '\0');
    for (char& c : piece) c = static_cast<char>(random());
    link.send(piece);
    sent += piece;
    // Read it back in rooms below, at and above a piece's size, the two
    // kinds of read mixed, with or without the loop polling in between.
    while (got.size() < sent.size()) {
      if (random() % 3 == 0) link.poll();
      const std::size_t room = std::uniform_int_distribution<std::size_t>(1, 12000)(random);
      auto read = link.start(room, random() % 4 == 0);
      ASSERT_TRUE(link.finish(*read)) << "round " << round << ", " << got.size() << " of " << sent.size();
      ASSERT_FALSE(read->ec) << read->ec.message();
      got += read->bytes;
    }
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace tarnwick::serve
