// The loopback listener serves the local user only: the owner of the
// client's socket must be this process's user or root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/socket_owner.hpp"
#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {
namespace {

// Checks which account the server side sees behind a loopback connection, and what the listener
// does with the answer. The PeerOwner tests ask platform::tcp_peer_owner directly, with owner_seen
// making a real connection from a forked child; the LocalUser tests send curl requests to a
// TestServer under different accounts. Only root can switch to kNobody, so the parts that need a
// second account are skipped for other users. In both helpers that take a uid, 0 means that the
// account is left as it is.
constexpr uid_t kNobody = 65534;

// A listening loopback socket of the given family and its address.
struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  // The port stays zero, so the kernel picks a free one at bind. The closing getsockname writes
  // the real port back into address, which is what clients connect to.
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Listener() { ::close(fd); }
};

// Connects to `listener` (from a child running as `uid` when non-zero) and
// gives the owner the server sees for the accepted connection.
platform::SysResult<uid_t> owner_seen(Listener& listener, uid_t uid) {
  // The pipe holds the child back: it blocks reading until the parent writes a byte, which keeps
  // the client socket open during the lookup.
  int ready[2];
  if (::pipe(ready) != 0) return std::unexpected(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, since after setuid the process no longer has the right to do
    // it. The child leaves through _exit so that it does not run the test program's exit handlers
    // or flush its copied buffers.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const int fd = ::socket(listener.address.ss_family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length) != 0) ::_exit(3);
    char c = 0;
    ::read(ready[0], &c, 1);  // stays connected until the parent has looked
    ::_exit(0);
  }
  // Blocks until the child's connection arrives, so no other signal is needed before the addresses
  // are read.
  const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_length = sizeof peer;
  socklen_t local_length = sizeof local;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_length);
  // Seen from the accepted socket, peer is the client's end and local the server's. The lookup
  // must come before the byte is written, because after that the child exits and its socket
  // disappears.
  auto owner = platform::tcp_peer_owner(peer, local);
  ::write(ready[1], "x", 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(accepted);
  ::waitpid(child, nullptr, 0);
  return owner;
}

TEST(PeerOwner, NamesTheAccountOfTheClientSocket) {
  Listener v4(AF_INET);
  // The child did not switch accounts, so its socket belongs to the user running the tests.
  EXPECT_EQ(owner_seen(v4, 0), platform::effective_uid());
  if (ipv6_loopback_available()) {
    Listener v6(AF_INET6);
    EXPECT_EQ(owner_seen(v6, 0), platform::effective_uid());
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  EXPECT_EQ(owner_seen(v4, kNobody), kNobody);
  if (ipv6_loopback_available()) {
    Listener v6(AF_INET6);
    EXPECT_EQ(owner_seen(v6, kNobody), kNobody);
  }
}

// No socket is opened here. The address pair, loopback port 1 to port 2, is filled in by hand to
// describe a connection that does not exist, and the lookup must answer with ENOENT and not with
// some uid.
TEST(PeerOwner, AConnectionThatIsGoneHasNoOwner) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  auto* p = reinterpret_cast<sockaddr_in*>(&peer);
  auto* l = reinterpret_cast<sockaddr_in*>(&local);
  p->sin_family = l->sin_family = AF_INET;
  p->sin_addr.s_addr = l->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  p->sin_port = htons(1);
  l->sin_port = htons(2);
  EXPECT_EQ(platform::tcp_peer_owner(peer, local), std::unexpected(ENOENT));
}

TEST(LocalUser, OtherAccountsAreRefusedOnBothProtocols) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  TestServer server;
  // The other account reads the certificate from a place open to it.
  const TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 0755);
  const auto cacert = open_dir / "cert.pem";
  std::filesystem::copy_file(server.cert_file(), cacert);
  ::chmod(cacert.c_str(), 0644);
  const std::string refusal = R"({"error":{"kind":"Permission","message":"untrusted local request origin"}})";
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    // The -w text follows the body, so a single comparison covers both: the refusal JSON, then
    // "|403".
    auto other = curl({protocol, "-w", "|%{http_code}", "--data-binary", "x", server.local_url("/echo")}, kNobody);
    EXPECT_EQ(other.out, refusal + "|403") << protocol << ": " << other.err;
    // The test only gets this far as root, so this request comes from the server's own account and
    // must be served.
    auto own = curl({protocol, "-w", "|%{http_code}", server.local_url("/fixed")});
    EXPECT_EQ(own.out, "0123456789|200") << protocol << ": " << own.err;
  }
  // The HTTPS listener asks for keys, not accounts.
  auto remote = curl({"--cacert", cacert.string(), server.remote_url("/fixed")}, kNobody);
  EXPECT_EQ(remote.out, "0123456789") << remote.err;
}

TEST(LocalUser, CheckCanBeLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  ServerOptions options;
  // With the check off, the same kind of request from kNobody gets the normal body.
  options.local.local_user_only = false;
  TestServer server(options);
  auto other = curl({server.local_url("/fixed")}, kNobody);
  EXPECT_EQ(other.out, "0123456789") << other.err;
}

}  // namespace
}  // namespace tarnwick::testing
