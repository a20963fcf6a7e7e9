// The real `serve` at its edges: the banner of listeners on every
// interface, a ready file that cannot be written, the connection limit of
// the HTTPS listener and the loopback listener's refusal of other accounts.
// Every request goes to 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve_entry/serve_main.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// The banner of listeners on every interface, built from the bound
// addresses (tests never listen beyond loopback).
TEST(ServeEdges, ListenersOnAllInterfacesAreAnnouncedWithoutAnAddress) {
  using boost::asio::ip::make_address;
  const boost::asio::ip::tcp::endpoint local(make_address("127.0.0.1"), 9700);
  const boost::asio::ip::tcp::endpoint any(make_address("0.0.0.0"), 9743);
  const boost::asio::ip::udp::endpoint udp_any(make_address("0.0.0.0"), 9701);
  const auto lines = serve_entry::banner_lines("/pools", local, any, std::nullopt, udp_any, false);
  const std::vector<std::string> expected = {
      "Serving /pools",
      "Local: http://127.0.0.1:9700/ui",
      "Remote listener: 0.0.0.0:9743",
      "Remote listener accepts connections on all interfaces; use --remote-bind to select an interface.",
      "Remote address: pass SERVER as the HTTPS URL clients will use",
      "UDP input: 0.0.0.0:9701 (JSON/Lite3, served pool directory)",
      "UDP delivery may lose, duplicate, or reorder messages.",
      "Maximum UDP message size: 65507 bytes including routing. Larger messages are discarded.",
      "Sending does not confirm storage. UDP has no authentication or encryption.",
      "Allow only trusted senders through a protected network.",
      "UDP input accepts messages on all interfaces; use --udp=ADDRESS to select an interface.",
      "Create access: tarnwick --dir /pools access invite NAME"};
  EXPECT_EQ(lines, expected);
  // A shared address names the HTTPS URL even then.
  const auto shared =
      serve_entry::banner_lines("/pools", local, any, std::string("https://h.example"), std::nullopt, false);
  EXPECT_EQ(shared.at(4), "Remote HTTPS: https://h.example");
}

TEST(ServeEdges, UnwritableReadyFileEndsTheRunWithItsErrorAfterTheBanner) {
  ServeEnv env;
  // A path in a directory that does not exist, and an empty path.
  for (const std::string& ready : {(env.ready_file().parent_path() / "missing" / "ready").string(), std::string()}) {
    ::setenv("TARNWICK_SERVE_READY_FILE", ready.c_str(), 1);
    Outcome r = run_tarnwick(env.serve_args());
    EXPECT_EQ(r.code, 8) << ready << "\n" << r.err;  // the exit code of Io
    EXPECT_NE(r.err.find("failed to publish bound server address"), std::string::npos) << r.err;
    // The banner came first: the listeners had started.
    EXPECT_NE(r.err.find("Serving " + env.pools().string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" access invite NAME\n"), std::string::npos) << r.err;
    EXPECT_LT(r.err.find(" access invite NAME\n"), r.err.find("failed to publish bound server address")) << r.err;
    EXPECT_TRUE(fs::exists(env.state_dir() / "local.json"));
    EXPECT_EQ(env.registry_entries(), 0u);
  }
  ::setenv("TARNWICK_SERVE_READY_FILE", env.ready_file().c_str(), 1);
  // Nothing was left behind that keeps the next run from starting.
  Server server(env);
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(server.stop().code, 0);
}

// A TCP connection to 127.0.0.1:`port` that sends nothing.
class RawConnection {
 public:
  explicit RawConnection(const std::string& port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }

  // True when the server closed the connection within `limit` without
  // sending a byte.
  bool closed_silently_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Sends `request` and reads until what came back ends with `end`.
  bool exchange(const std::string& request, const std::string& end) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    std::string got;
    char buf[4096];
    while (!got.ends_with(end)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True while the server has neither closed nor written to it.
  bool still_waiting() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

TEST(ServeEdges, The129thHttpsConnectionIsClosedAtOnce) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string port = port_of(server.https());
  // 128 clients in their TLS handshakes, which the server allows 5 seconds.
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 128; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(open.back()->connected()) << i;
  }
  RawConnection extra(port);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.closed_silently_within(4s));
  // Closed for the limit, not for a handshake timeout: the first still waits.
  EXPECT_TRUE(open.front()->still_waiting());

  // Once one of the 128 has gone, a new client is served.
  open.front().reset();
  bool served = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < end;) {
    Outcome r = curl({"--cacert", server.cacert(), server.https_url("/healthz")});
    served = r.code == 0 && r.out == "{\"ok\":true}";
  }
  EXPECT_TRUE(served);
  open.clear();
  EXPECT_EQ(server.stop().code, 0);
}

TEST(ServeEdges, ClientsLeavingRightAfterTheirReplyAreClosedAtOnce) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::size_t idle = open_descriptors(server.pid());
  const std::string port = port_of(server.local());
  // Many at once, so that some ends arrive while the server is still
  // finishing the reply.
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        RawConnection c(port);
        if (c.connected() && c.exchange("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "{\"ok\":true}"))
          ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 200);
  // Well before the header timeout would close what was missed.
  EXPECT_EQ(wait_for_descriptors(server.pid(), idle), idle);
  EXPECT_EQ(server.stop().code, 0);
}

TEST(ServeEdges, LoopbackListenerRefusesAnotherAccountWhileHttpsServesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  constexpr uid_t kNobody = 65534;
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  Io as_nobody;
  as_nobody.uid = kNobody;

  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    Outcome r = run_program("curl", {"-q", "-sS", "--max-time", "20", "-i", protocol, server.local_url("/healthz")},
                            as_nobody);
    EXPECT_EQ(status_of(r.out), 403) << protocol << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("{\"error\":{\"kind\":\"Permission\",\"message\":\"untrusted local request origin\"}}"),
              std::string::npos)
        << r.out;
  }
  // The same account is an ordinary remote client: the certificate file
  // is private to the server's account, so its check is left out here.
  Outcome remote = run_program("curl", {"-q", "-sS", "--max-time", "20", "-i", "-k", server.https_url("/healthz")},
                               as_nobody);
  EXPECT_EQ(status_of(remote.out), 200) << remote.out << remote.err;
  // The server's own account is still served.
  EXPECT_EQ(status_of(curl({"-i", server.local_url("/healthz")}).out), 200);
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
