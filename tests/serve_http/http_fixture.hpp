// A running HTTP engine for tests: both listeners on loopback ports of their
// own, served by a small test application on a background io_context, and
// helpers that drive it with the real curl binary and with raw sockets.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "serve/listeners.hpp"
#include "serve/shutdown.hpp"
#include "support/engine_support.hpp"
#include "support/raw_client.hpp"
#include "support/run_program.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::testing {
using core::Status;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the test application's handlers report: named events a test can
// wait for, and producer threads that end with the fixture.
class Probe {
 public:
  void signal(const std::string& event);
  // True once `event` has been signalled (counting from the start), within
  // `limit`.
  bool wait_for(const std::string& event, std::chrono::milliseconds limit = 10s);
  int count(const std::string& event);
  void spawn(std::thread thread);
  void join_all();
  // Keeps an eye on `object` without holding it: how many of those watched
  // are still alive.
  void watch(std::weak_ptr<const void> object);
  std::size_t watched_alive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> events_;
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<const void>> watched_;
};

struct ServerOptions {
  serve::LocalListenerSettings local;
  serve::RemoteListenerSettings remote;
  std::size_t body_limit = 256 * 1024;
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_total_timeout = std::chrono::seconds(60);
  bool ipv6 = false;  // bind [::1] instead of 127.0.0.1
};

// The one credential of the test application, as an Authorization field:
// it makes its connection a user. Any other request is judged keyless.
inline constexpr std::string_view kTestCredential = "Bearer test";

// The test application, routed by path:
//   /echo    "<METHOD> <path>[?query]\n" then the body (read whole)
//   /fixed   "0123456789"
//   /info    version, listener, TLS, peer and host facts, one per line
//   /size    "size=<bytes read>"
//   /stream  ?n=<lines>: that many lines "line <i>\n" from a producer thread
//   /forever one line "tick\n", then idles; signals "forever-gone" once the
//            request's client-gone signal is up and "forever-closed" once
//            its channel is closed
//   /broken  two lines, then the body fails
//   /aborted a streamed body that fails before its first byte
//   /slow    signals "slow-started", answers "slow done" 500 ms later
//   /hang    signals "hang-started", answers once the client is gone
//            (signalling "hang-gone")
//   /refuse  drains the body, answers 403 "refused"
//   /split   a reply with a field whose value holds CR LF, and "x-fine: yes"
//   /watched "watched"; the probe watches the request's client-gone signal,
//            which lives as long as the request does
serve::Service test_application(std::shared_ptr<Probe> probe, const ServerOptions& options);

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string local_url(const std::string& path) const;
  std::string remote_url(const std::string& path) const;
  std::uint16_t local_port() const { return local_port_; }
  // The listening sockets, for tests that break them.
  int local_listener_fd() const { return local_fd_; }
  int remote_listener_fd() const { return remote_fd_; }
  std::uint16_t remote_port() const { return remote_port_; }
  const std::string& host() const { return host_; }  // "127.0.0.1" or "[::1]"
  const std::filesystem::path& cert_file() const { return cert_file_; }
  Probe& probe() { return *probe_; }

  // Requests shutdown; the listeners' results, waited for at most `limit`.
  void request_shutdown() { shutdown_.request(); }
  std::optional<Status> local_result(std::chrono::milliseconds limit = 20s);
  bool remote_ended(std::chrono::milliseconds limit = 20s);

 private:
  ServerOptions options_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TempDir dir_;
  std::filesystem::path cert_file_;
  std::string host_;
  std::unique_ptr<asio::io_context> io_;
  std::vector<std::thread> io_threads_;
  serve::ShutdownSender shutdown_;
  std::future<Status> local_done_;
  std::future<void> remote_done_;
  std::optional<Status> local_result_;
  bool remote_ended_ = false;
  std::uint16_t local_port_ = 0;
  std::uint16_t remote_port_ = 0;
  int local_fd_ = -1;
  int remote_fd_ = -1;
};

// Whether [::1] can be bound here.
bool ipv6_loopback_available();

// curl -sS with a time limit, then `args`; as `uid` when non-zero.
Outcome curl(const std::vector<std::string>& args, uid_t uid = 0);

}  // namespace tarnwick::testing
