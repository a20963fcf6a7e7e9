// How requests and listeners end: a client that leaves a stream, graceful
// shutdown of the loopback listener, the drain limits of both listeners,
// and the shutdown channel itself.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {
using core::ErrorKind;

namespace {

using ::testing::HasSubstr;

// Ends one side of a connection at a chosen moment and checks that the other side finishes
// properly. The server tests start a TestServer, drive it with curl or raw sockets, and use the
// probe's events to know when a handler is really running before they kill the client or request
// shutdown. Afterwards they read the listener's result, the probe and curl's exit code. Each Way
// carries the curl flags and the listener choice that EveryWay::args turns into a command line.
// The ShutdownChannel tests need no server: they run wait_for_shutdown on their own io_context,
// two of them stepping it through done().
struct Way {
  const char* name;
  std::vector<std::string> flags;
  bool remote;
};

class EveryWay : public ::testing::TestWithParam<Way> {
 protected:
  // The -N flag turns off curl's output buffering, so a line shows up as soon as the server sends
  // it and not when the stream ends. The certificate is passed in every case; the plain HTTP ways
  // simply have no use for it.
  std::vector<std::string> args(TestServer& server, const std::string& path) {
    std::vector<std::string> all{"-q", "-sS", "-N", "--max-time", "30"};
    all.insert(all.end(), GetParam().flags.begin(), GetParam().flags.end());
    all.push_back("--cacert");
    all.push_back(server.cert_file().string());
    all.push_back(GetParam().remote ? server.remote_url(path) : server.local_url(path));
    return all;
  }
};

TEST_P(EveryWay, ClientLeavingAnIdleStreamEndsItAndTellsTheProducer) {
  TestServer server;
  Proc client(args(server, "/forever"), Io::of_program("curl"));
  // Seeing exactly one line proves that the stream is open and now idle. Killing curl earlier
  // could end the connection before the handler had started, and neither event would then be
  // certain to come.
  ASSERT_TRUE(client.read_stdout_until([](const std::string& out) { return out == "tick\n"; }));
  ::kill(client.pid(), SIGKILL);
  client.wait();
  // The probe counts events from the start, so it does not matter which of the two arrives first
  // or whether one came before this wait.
  EXPECT_TRUE(server.probe().wait_for("forever-gone")) << "the request's client-gone signal stayed down";
  EXPECT_TRUE(server.probe().wait_for("forever-closed")) << "the body channel stayed open";
}

TEST_P(EveryWay, ClientLeavingAWaitingHandlerTellsIt) {
  TestServer server;
  Proc client(args(server, "/hang"), Io::of_program("curl"));
  // This handler sends nothing while it waits, so curl's output cannot show that the request has
  // arrived; the probe's event is the only sign.
  ASSERT_TRUE(server.probe().wait_for("hang-started"));
  ::kill(client.pid(), SIGKILL);
  client.wait();
  EXPECT_TRUE(server.probe().wait_for("hang-gone"));
}

// What a request holds (its body's source holds the stream or connection
// it came on) must never hold it in turn: once the connections have ended,
// nothing of their requests is left.
TEST_P(EveryWay, NothingOfARequestOutlivesItsConnection) {
  TestServer server;
  for (const bool with_body : {false, true}) {
    // Built anew in each round, because the second round puts the body options in front of the
    // list.
    std::vector<std::string> request = args(server, "/watched");
    // A body the handler leaves unread.
    if (with_body) request.insert(request.begin(), {"--data-binary", std::string(1000, 'b')});
    const auto got = curl(request);
    EXPECT_EQ(got.out, "watched") << got.err;
  }
  // Guards the final check: if the handler had not run for both requests, a count of zero
  // survivors would prove nothing.
  ASSERT_EQ(server.probe().count("watched"), 2);

  // The listener's end marks the point where its connections are over. Counting survivors before
  // that would race with their teardown.
  server.request_shutdown();
  if (GetParam().remote) {
    ASSERT_TRUE(server.remote_ended());
  } else {
    ASSERT_TRUE(server.local_result().has_value());
  }
  EXPECT_EQ(server.probe().watched_alive(), 0u) << "a request outlived its connection";
}

// The name becomes the suffix of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, EveryWay,
                         ::testing::Values(Way{"h1_local", {"--http1.1"}, false},
                                           Way{"h2c_local", {"--http2-prior-knowledge"}, false},
                                           Way{"h1_tls", {"--http1.1"}, true}, Way{"h2_tls", {"--http2"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class Graceful : public ::testing::TestWithParam<const char*> {};

TEST_P(Graceful, ShutdownCompletesTheRequestInFlightAndClosesIdleConnections) {
  TestServer server;
  // An idle keep-alive connection, and one that never sent a byte.
  RawClient kept(server.host(), server.local_port());
  // HTTP/1.1 keeps a connection open unless told otherwise, so once the body has been read this
  // one is idle but still connected.
  kept.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(kept.read_until("0123456789"), HasSubstr("0123456789"));
  RawClient silent(server.host(), server.local_port());

  Proc client({"-q", "-sS", "--max-time", "30", GetParam(), server.local_url("/slow")}, Io::of_program("curl"));
  // Shutdown must arrive while the reply is still pending; the handler answers 500 ms after this
  // event.
  ASSERT_TRUE(server.probe().wait_for("slow-started"));
  server.request_shutdown();
  const auto out = client.wait();
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "slow done");

  // Two layers: the outer optional is empty when the listener did not end in time, and the Status
  // inside tells whether it ended cleanly or with an error.
  const auto result = server.local_result();
  ASSERT_TRUE(result.has_value()) << "the local listener did not end";
  EXPECT_TRUE(result->has_value()) << result->error().display();
  EXPECT_TRUE(kept.read_until_closed().closed);
  EXPECT_TRUE(silent.read_until_closed().closed);
}

// Character 6 is the first one after "--http": '1' in "--http1.1" gives h1, '2' in
// "--http2-prior-knowledge" gives h2c.
INSTANTIATE_TEST_SUITE_P(Protocols, Graceful, ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const auto& info) { return std::string(info.param[6] == '1' ? "h1" : "h2c"); });

TEST(DrainLimit, LocalConnectionsOutlivingItEndTheListenerWithTheTimeout) {
  ServerOptions options;
  options.local.drain_timeout = 300ms;
  TestServer server(options);
  // The handler answers only once its client is gone and curl stays for up to 30 s, so the request
  // is sure to outlive the 300 ms drain limit.
  Proc client({"-q", "-sS", "--max-time", "30", server.local_url("/hang")}, Io::of_program("curl"));
  ASSERT_TRUE(server.probe().wait_for("hang-started"));
  server.request_shutdown();
  const auto result = server.local_result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Io);
  EXPECT_EQ(result->error().message(), "server shutdown timed out");
  EXPECT_TRUE(server.probe().wait_for("hang-gone")) << "the cut request was not told";
  // The connection was cut before a full reply, so curl must report a failure.
  EXPECT_NE(client.wait().code, 0);
}

TEST(DrainLimit, RemoteConnectionsOutlivingItAreAbortedAndTheListenerEnds) {
  ServerOptions options;
  options.remote.drain_timeout = 300ms;
  TestServer server(options);
  Proc client({"-q", "-sS", "--max-time", "30", "--cacert", server.cert_file().string(), server.remote_url("/hang")},
              Io::of_program("curl"));
  ASSERT_TRUE(server.probe().wait_for("hang-started"));
  server.request_shutdown();
  // Unlike the local listener, this one has no Status to examine: its future carries no value, so
  // only the fact that it ended can be checked.
  EXPECT_TRUE(server.remote_ended());
  EXPECT_TRUE(server.probe().wait_for("hang-gone"));
  EXPECT_NE(client.wait().code, 0);
}

TEST(DrainLimit, RemoteRequestInFlightFinishesWithinIt) {
  TestServer server;
  Proc client({"-q", "-sS", "--max-time", "30", "--http2", "--cacert", server.cert_file().string(),
               server.remote_url("/slow")},
              Io::of_program("curl"));
  ASSERT_TRUE(server.probe().wait_for("slow-started"));
  server.request_shutdown();
  const auto out = client.wait();
  EXPECT_EQ(out.out, "slow done") << out.err;
  EXPECT_TRUE(server.remote_ended());
}

// ---- the shutdown channel -------------------------------------------------

// Runs everything ready on a one-threaded context, so "still waiting" is
// known without waiting.
bool done(asio::io_context& io, std::future<void>& waiting) {
  // A context that has run out of work counts as stopped, and poll() would then return at once
  // without running anything. Restarting first lets done() be called again and again on the same
  // context.
  io.restart();
  io.poll();
  return waiting.wait_for(0s) == std::future_status::ready;
}

TEST(ShutdownChannel, WaitersSeeTheValueFirstThenEveryChange) {
  asio::io_context io;
  serve::ShutdownSender sender;
  // Nothing runs yet: the coroutine only starts when done() first polls the context, and that poll
  // starts both waiters.
  auto first = asio::co_spawn(io, serve::wait_for_shutdown(sender.subscribe()), asio::use_future);
  auto second = asio::co_spawn(io, serve::wait_for_shutdown(sender.subscribe()), asio::use_future);
  EXPECT_FALSE(done(io, first));
  sender.set(false);
  EXPECT_FALSE(done(io, first)) << "a change to false keeps waiting";
  sender.request();
  EXPECT_TRUE(done(io, first));
  // The poll made for the first waiter has already run this one too, as both were woken by the
  // same request.
  EXPECT_TRUE(done(io, second));

  // Already true: complete without waiting; a later false changes nothing
  // for a waiter that has completed.
  auto late = asio::co_spawn(io, serve::wait_for_shutdown(sender.subscribe()), asio::use_future);
  EXPECT_TRUE(done(io, late));
  EXPECT_TRUE(sender.subscribe().requested());
}

TEST(ShutdownChannel, SenderGoneEndsTheWait) {
  asio::io_context io;
  auto sender = std::make_unique<serve::ShutdownSender>();
  auto receiver = sender->subscribe();
  // The test keeps its own receiver so that it can still read the value after the sender has been
  // destroyed.
  auto waiting = asio::co_spawn(io, serve::wait_for_shutdown(receiver), asio::use_future);
  EXPECT_FALSE(done(io, waiting));
  sender.reset();
  EXPECT_TRUE(done(io, waiting));
  // The end of the wait alone does not mean that shutdown was requested; the value stays false
  // when the sender merely goes away.
  EXPECT_FALSE(receiver.requested());
}

TEST(ShutdownChannel, SetFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  serve::ShutdownSender sender;
  auto waiting = asio::co_spawn(io, serve::wait_for_shutdown(sender.subscribe()), asio::use_future);
  // The work guard keeps run_for from returning while the coroutine has nothing ready, and the 10
  // s bound it if the wake-up never comes.
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(10s);
  });
  // If this runs before the coroutine has started, the wait finds the value already true and
  // completes as well, so the test passes in either order.
  std::thread([&] { sender.request(); }).join();
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // Without the stop, the guard would hold the runner until its 10 s are over. The join must come
  // before io goes out of scope.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tarnwick::testing
