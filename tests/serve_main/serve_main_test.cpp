// The real `serve`: started as the built program on loopback ports of its
// own, driven with the real curl, stopped with SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fetches the same health reply over HTTP/1.1 and HTTP/2 on each listener, then stops the server
// and checks what it leaves on disk and what it printed. The stop has to come before the last
// checks, because the exit code and the full stderr come from its outcome.
TEST(ServeMain, ServesHealthOnBothListenersAndStopsOnInterrupt) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  EXPECT_NE(server.https(), server.local());
  EXPECT_TRUE(server.https().starts_with("127.0.0.1:"));
  // One entry while the server runs; the same count is taken after the stop, where it must have
  // dropped to zero.
  EXPECT_EQ(env.registry_entries(), 1u);

  struct Case {
    std::vector<std::string> args;
    // The protocol version as curl prints it, so "2" and not "2.0" for HTTP/2.
    std::string version;
  };
  const std::vector<Case> cases = {
      {{server.local_url("/healthz")}, "1.1"},
      {{"--http2-prior-knowledge", server.local_url("/healthz")}, "2"},
      {{"--cacert", server.cacert(), "--http2", server.https_url("/healthz")}, "2"},
      {{"--cacert", server.cacert(), "--http1.1", server.https_url("/healthz")}, "1.1"},
  };
  for (const Case& c : cases) {
    // With -i the headers come first, and -w adds a newline and the negotiated version after the
    // body, so one string holds headers, body and version.
    std::vector<std::string> args{"-i", "-w", "\n%{http_version}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = curl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(status_of(r.out), 200) << r.out;
    EXPECT_NE(r.out.find("tarnwick-version: 0"), std::string::npos) << r.out;
    // The blank line before the JSON and the newline and version after it pin the body on both
    // sides: extra bytes at either end would break the match. It also proves that curl did not
    // fall back to another protocol version.
    EXPECT_NE(r.out.find("\r\n\r\n{\"ok\":true}\n" + c.version), std::string::npos) << r.out;
  }

  // -I sends HEAD, which must announce the length a GET would have: {"ok":true} is 11 bytes.
  Outcome head = curl({"-I", server.local_url("/healthz")});
  EXPECT_EQ(status_of(head.out), 200);
  EXPECT_NE(head.out.find("content-length: 11"), std::string::npos) << head.out;

  Outcome stopped = server.stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(env.registry_entries(), 0u);
  // Unlike the registry entry, local.json outlives a normal stop.
  EXPECT_TRUE(fs::exists(env.state_dir() / "local.json"));

  const std::string pools = env.pools().string();
  // Searched for as one string, so the order of the lines and the absence of anything between them
  // are checked too. The addresses come from the running server.
  const std::string banner = "Serving " + pools + "\nLocal: http://" + server.local() + "/ui\nRemote listener: " +
                             server.https() + "\nRemote HTTPS: https://" + server.https() +
                             "\nCreate access: tarnwick --dir " + pools + " access invite NAME\n";
  EXPECT_NE(stopped.err.find(banner), std::string::npos) << stopped.err;
}

TEST(ServeMain, RoutesAnswer404And405AndStatusOnlyLocally) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());

  // A page path with a segment too many, and a path of no route.
  for (const std::string path : {"/ui/pools/p/q", "/nowhere"}) {
    EXPECT_EQ(status_of(curl({"-i", server.local_url(path)}).out), 404) << path;
    EXPECT_EQ(status_of(curl({"-i", "--cacert", server.cacert(), server.https_url(path)}).out), 404) << path;
  }
  Outcome post = curl({"-i", "-X", "POST", server.local_url("/healthz")});
  EXPECT_EQ(status_of(post.out), 405);
  EXPECT_NE(post.out.find("allow: GET, HEAD"), std::string::npos) << post.out;

  Outcome status = curl({"-i", server.local_url("/v0/serve/status")});
  ASSERT_EQ(status_of(status.out), 200) << status.out;
  // The health reply carries this header; the status reply must not.
  EXPECT_EQ(status.out.find("tarnwick-version"), std::string::npos) << status.out;
  auto record = nlohmann::json::parse(body_of(status.out));
  EXPECT_EQ(record.at("local_url"), "http://" + server.local());
  EXPECT_EQ(record.at("remote_url"), "https://" + server.https());
  // The server reports the resolved path, so a pool directory reached through a symlink would not
  // match without canonical().
  EXPECT_EQ(record.at("pool_dir"), fs::canonical(env.pools()).string());
  // 404 and not 403: over HTTPS the route looks as if it did not exist.
  EXPECT_EQ(status_of(curl({"-i", "--cacert", server.cacert(), server.https_url("/v0/serve/status")}).out), 404);
  // The status route stands behind the local guard.
  EXPECT_EQ(status_of(curl({"-i", "-H", "Host: example.com", server.local_url("/v0/serve/status")}).out), 403);

  EXPECT_EQ(server.stop().code, 0);
}

TEST(ServeMain, LocalGuardDecidesOnHostAndOrigin) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  // Needed for the last request, which names localhost in its URL instead of the address the
  // server reports.
  const std::string port = server.local().substr(server.local().rfind(':') + 1);

  struct Case {
    std::vector<std::string> headers;
    // What /healthz answers; 200 stands for "the guard let it through" when the path is /nowhere.
    int status;
    std::string message;
  };
  const std::string untrusted = "untrusted local request origin";
  const std::vector<Case> cases = {
      {{}, 200, ""},
      {{"Host: localhost:9000"}, 200, ""},
      {{"Host: LOCALHOST"}, 200, ""},
      {{"Host: 127.45.6.7"}, 200, ""},
      {{"Host: [::1]:8080"}, 200, ""},
      {{"Host: localhost:9000", "Origin: http://localhost:9000"}, 200, ""},
      {{"Host: localhost", "Origin: http://localhost:80"}, 200, ""},
      {{"Host: localhost."}, 403, untrusted},
      {{"Host: [::ffff:127.0.0.1]"}, 403, untrusted},
      {{"Host: 0.0.0.0"}, 403, untrusted},
      {{"Host: example.com"}, 403, untrusted},
      {{"Host: user@localhost"}, 403, untrusted},
      {{"Host: localhost:9000", "Origin: http://127.0.0.1:9000"}, 403, untrusted},
      {{"Host: localhost:9000", "Origin: https://localhost:9000"}, 403, untrusted},
      {{"Host: localhost:9000", "Origin: http://localhost:9001"}, 403, untrusted},
      {{"Host: localhost:9000", "Origin: null"}, 403, untrusted},
      {{"Host:"}, 403, "local request requires a Host header"},
  };
  for (const Case& c : cases) {
    for (const std::string path : {"/healthz", "/nowhere"}) {
      std::vector<std::string> args{"-i"};
      for (const std::string& h : c.headers) {
        args.push_back("-H");
        args.push_back(h);
      }
      args.push_back(server.local_url(path));
      Outcome r = curl(args);
      // A request that passes the guard gets the route's answer, 404 for /nowhere. A refused one
      // gets 403 on both paths, which shows that the guard decides before routing does.
      const int want = c.status == 200 && path == "/nowhere" ? 404 : c.status;
      EXPECT_EQ(status_of(r.out), want) << path << " " << ::testing::PrintToString(c.headers) << "\n" << r.out;
      if (c.status == 403) {
        EXPECT_NE(r.out.find("{\"error\":{\"kind\":\"Permission\",\"message\":\"" + c.message + "\"}}"),
                  std::string::npos)
            << r.out;
      }
    }
  }
  // HTTP/2 carries the host as :authority.
  Outcome h2 = curl({"-i", "--http2-prior-knowledge", "http://localhost:" + port + "/healthz"});
  EXPECT_EQ(status_of(h2.out), 200) << h2.out;
  EXPECT_EQ(server.stop().code, 0);
}

TEST(ServeMain, StartUpRefusalsBindNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The second case needs a fixed port: with port 0 on both sides the system would pick two
  // different ports and the addresses would not clash.
  const std::vector<Case> cases = {
      {{"--bind", "0.0.0.0:0", "--remote-bind", "127.0.0.1:0"}, "loopback"},
      {{"--bind", "127.0.0.1:47311", "--remote-bind", "127.0.0.1:47311"},
       "local and remote listeners need different addresses"},
  };
  for (const Case& c : cases) {
    // A new environment for each case, so files left by one refusal cannot affect the checks of
    // the next.
    ServeEnv env;
    Outcome r = run_tarnwick(env.serve_args(c.args));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No ready file, no local.json and no registry entry: the refusal must come before any of them
    // is written, or other programs could find a server that does not run.
    EXPECT_FALSE(fs::exists(env.ready_file()));
    EXPECT_FALSE(fs::exists(env.state_dir() / "local.json"));
    EXPECT_EQ(env.registry_entries(), 0u);
  }
}

TEST(ServeMain, SecondServerOnTheSameDirectoryIsBusy) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  // Kept to compare after the second start, which is given the same ready file and must not
  // overwrite it.
  const std::string ready = read_text(env.ready_file());
  Outcome second = run_tarnwick(env.serve_args());
  EXPECT_EQ(second.code, 5) << second.err;  // the exit code of Busy
  EXPECT_NE(second.err.find("another server owns this pool directory"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("Serving "), std::string::npos) << second.err;
  EXPECT_EQ(read_text(env.ready_file()), ready);
  // Still the first server's entry: the failed start neither added one nor removed the one in
  // place.
  EXPECT_EQ(env.registry_entries(), 1u);
  EXPECT_EQ(server.stop().code, 0);
  EXPECT_EQ(env.registry_entries(), 0u);
}

// A connection whose request has not finished arriving when the stop comes.
int open_partial_request(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  // Close-on-exec keeps the programs started later, such as curl, from inheriting the socket and
  // holding the connection open after the test closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // Ends after one header line without the blank line that closes the header block, so the server
  // has to keep waiting for the rest.
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would kill the test. A short send counts as failure as well.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return -1;
  // The caller owns the descriptor and must keep it open for as long as the request is to stay
  // unfinished.
  return fd;
}

TEST(ServeMain, InterruptWithARequestInFlightEndsWithinTheDrainLimit) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const int fd = open_partial_request(server.local());
  ASSERT_GE(fd, 0);
  // The server has the connection once it answers another one.
  EXPECT_EQ(status_of(curl({"-i", server.local_url("/healthz")}).out), 200);
  const auto started = std::chrono::steady_clock::now();
  // The descriptor is closed only after this returns, so the server cannot finish early just
  // because the client hung up.
  Outcome stopped = server.stop();
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  // Leaves room above the 10 s drain limit for the process to exit, yet fails if the open request
  // holds the server up without end.
  EXPECT_LT(took, 15s);
  // Holds for both outcomes: the entry is gone even when the drain limit was reached.
  EXPECT_EQ(env.registry_entries(), 0u);
  // Either the open request ended in time (exit 0) or the drain limit
  // reported it.
  if (stopped.code != 0) {
    EXPECT_NE(stopped.err.find("server shutdown timed out"), std::string::npos) << stopped.err;
  }
}

}  // namespace
}  // namespace tarnwick::testing
