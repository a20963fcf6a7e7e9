// Failures of the listening sockets: a failed accept is logged and retried
// after a pause; a listening socket that breaks ends the loopback listener
// with "server failed".
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>


#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;

// The server's log for the scope of a test.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    spdlog::register_logger(std::make_shared<spdlog::logger>("tarnwick::serve", sink_));
  }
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
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors while none are left";
#endif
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
