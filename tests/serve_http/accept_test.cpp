// Accepting: a failed accept is logged and retried after a pause; a
// listening socket that breaks ends the loopback listener with "server
// failed"; one connection accepted elsewhere is served on its own.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "access_store/certificate.hpp"
#include "serve/http_model.hpp"
#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {
using core::ErrorKind;

namespace {

using ::testing::HasSubstr;

// The server's log for the scope of a test.
class CapturedLog {
 public:
  // spdlog's registry is global and refuses a name that is already taken, so only one CapturedLog
  // can exist at a time. Tests create it before the server, which makes it outlive the server.
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    spdlog::register_logger(std::make_shared<spdlog::logger>("tarnwick::serve", sink_));
  }
  // Frees the name so that a later test can register its own logger.
  ~CapturedLog() { spdlog::drop("tarnwick::serve"); }
  std::string text() { return sink_->text(); }
  // Waits (polling) until the log holds `needle`, at most `limit`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Log lines arrive on the server's threads while the test reads. base_sink already holds mutex_
  // when it calls sink_it_, so that method must not lock it again, whereas text() has to take the
  // lock itself.
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      spdlog::memory_buf_t line;
      formatter_->format(message, line);
      // The formatted buffer has no terminating zero, so it is appended by length.
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<Sink> sink_;
};

// No descriptor left for this process while it lives: accepts fail with
// EMFILE.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, so all numbers below it are in use. If 0 to 8 are open
    // it gives 9, and a limit of 9 then allows only 0 to 8. Closing any of those while the limit
    // holds would make room again.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // Only the soft limit changes. The hard limit is copied unchanged, so the process may raise
    // the soft one again without privileges.
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoDescriptorsLeft() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(AcceptFailure, IsLoggedAndAcceptingGoesOnAfterAPause) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors while none are left";
#endif
  CapturedLog log;
  TestServer server;
  for (const bool remote : {true, false}) {
    // The client's descriptor must exist before the limit drops, since no socket could be opened
    // afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(remote ? server.remote_port() : server.local_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      NoDescriptorsLeft tight;
      // The connect succeeds although the accept fails, because the kernel completes the handshake
      // and queues the connection. If this assertion fails, the destructor still restores the
      // limit.
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      // The two messages differ before the word "connection", so the line left by the remote round
      // cannot satisfy the wait in the local round.
      EXPECT_TRUE(log.wait_for(remote ? "failed to accept TLS connection: Too many open files"
                                      : "failed to accept connection: Too many open files"))
          << log.text();
    }
    // With descriptors again, the waiting connection is taken and served.
    const std::string url = remote ? server.remote_url("/fixed") : server.local_url("/fixed");
    // Runs after the limit is lifted, because curl needs descriptors too. Its connection queues
    // behind the idle one, so an answer shows that accepting has resumed.
    auto out = curl({"--cacert", server.cert_file().string(), url});
    EXPECT_EQ(out.out, "0123456789") << out.err;
    ::close(client);
  }
}

// One connection accepted by hand and given to serve_remote_connection.
asio::awaitable<void> serve_one_connection(asio::ip::tcp::acceptor& acceptor,
                                           std::shared_ptr<const secure_serve::TlsServerConfig> tls) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  // Read before the socket is moved away below.
  const auto peer = socket.remote_endpoint();
  // The service lives in this coroutine's frame and so lasts until serving has ended. Its answer
  // depends on the request's TLS flag, which lets the client see how it was served.
  serve::Service service = [](serve::Request& request) -> asio::awaitable<serve::Response> {
    co_return serve::Response::text(200, request.connection.tls ? "over TLS" : "plain");
  };
  auto serving = serve::serve_remote_connection(std::move(socket), peer, tls, {}, service);
  co_await std::move(serving);
}

TEST(RemoteConnection, OneAcceptedStreamIsServedOverTls) {
  const TempDir dir;
  auto pair = access_store::create_server_certificate(std::nullopt);
  ASSERT_TRUE(pair.has_value());
  write_text(dir / "cert.pem", pair->cert_pem);
  write_text(dir / "key.pem", pair->key_pem);
  auto tls = secure_serve::load_tls_server_config(dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(tls.has_value());
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the URL.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Spawned before run() starts, so the context has work and does not return at once.
  auto done = asio::co_spawn(
      io, serve_one_connection(acceptor, std::make_shared<const secure_serve::TlsServerConfig>(std::move(*tls))),
      asio::use_future);
  std::thread runner([&] { io.run(); });
  auto out = curl({"--cacert", (dir / "cert.pem").string(), "https://127.0.0.1:" + std::to_string(port) + "/"});
  // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
  // std::thread and end the process.
  EXPECT_EQ(out.out, "over TLS") << out.err;
  // The coroutine finishes by itself once its single connection is done.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // Stopping and joining come before the acceptor and the context go out of scope, as the runner
  // thread uses both.
  io.stop();
  runner.join();
}

TEST(ListenerFailure, BrokenListeningSocketEndsTheLocalListenerWithServerFailed) {
  TestServer server;
  ::shutdown(server.local_listener_fd(), SHUT_RDWR);
  // The result has two layers: the outer one is empty while the listener is still running, and the
  // inner one holds its error.
  const auto result = server.local_result();
  ASSERT_TRUE(result.has_value()) << "the local listener did not end";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Io);
  EXPECT_EQ(result->error().message(), "server failed");
  // The general message must keep the underlying socket error as a cause.
  EXPECT_FALSE(result->error().cause_texts().empty());
}

}  // namespace
}  // namespace tarnwick::testing
