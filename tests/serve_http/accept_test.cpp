// Failures of the listening sockets: a failed accept is logged and retried
// after a pause; a listening socket that breaks ends the loopback listener
// with "server failed".
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;

// The server's log for the scope of a test.
class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    spdlog::register_logger(std::make_shared<spdlog::logger>("tarnwick::serve", sink));
  }
  ~CapturedLog() { spdlog::drop("tarnwick::serve"); }
  std::string text() {
    spdlog::get("tarnwick::serve")->flush();
    return text_.str();
  }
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
  std::ostringstream text_;
};

// No descriptor left for this process while it lives: accepts fail with
// EMFILE.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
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
  CapturedLog log;
  TestServer server;
  for (const bool remote : {true, false}) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(remote ? server.remote_port() : server.local_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
      NoDescriptorsLeft tight;
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_TRUE(log.wait_for(remote ? "failed to accept TLS connection: Too many open files"
                                      : "failed to accept connection: Too many open files"))
          << log.text();
    }
    // With descriptors again, the waiting connection is taken and served.
    const std::string url = remote ? server.remote_url("/fixed") : server.local_url("/fixed");
    auto out = curl({"--cacert", server.cert_file().string(), url});
    EXPECT_EQ(out.out, "0123456789") << out.err;
    ::close(client);
  }
}

TEST(ListenerFailure, BrokenListeningSocketEndsTheLocalListenerWithServerFailed) {
  TestServer server;
  ::shutdown(server.local_listener_fd(), SHUT_RDWR);
  const auto result = server.local_result();
  ASSERT_TRUE(result.has_value()) << "the local listener did not end";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), ErrorKind::Io);
  EXPECT_EQ(result->error().message(), "server failed");
  EXPECT_FALSE(result->error().cause_texts().empty());
}

}  // namespace
}  // namespace tarnwick::testing
