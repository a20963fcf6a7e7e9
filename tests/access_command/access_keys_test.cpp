// invite, keys and revoke against a real server of the pool directory, and
// the checks made before trusting what a local server answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "api/state_policy.hpp"
#include "secure_serve/server_identity.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Puts --dir and --format before the access word and the subcommand's own words after it, so a
// test names just what varies. Output is JSON unless the test asks for another format, which lets
// results and errors be parsed instead of matched as text.
Outcome access(const ServeEnv& env, std::vector<std::string> words, std::string format = "json") {
  std::vector<std::string> args{"--dir", env.pools().string(), "--format", format, "access"};
  args.insert(args.end(), words.begin(), words.end());
  return run_tarnwick(args);
}

// Parses without exceptions, so output that is not JSON, or has no error member, yields a null
// value. Indexing that null with "message" gives null again, and a wrong reply then shows up as a
// failed comparison instead of an aborted test.
nlohmann::json keys_error_of(const Outcome& out) {
  auto parsed = nlohmann::json::parse(out.err, nullptr, false);
  return parsed.is_object() && parsed.contains("error") ? parsed["error"] : nlohmann::json();
}

// Replaces the address that the access command will look up for this directory. The ASSERT macros
// return from this helper alone, so the calling test carries on after a failure here.
void save_listener(const ServeEnv& env, const std::string& address) {
  auto parsed = api::parse_socket_address(address);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(secure_serve::save_local_listener(env.state_dir(), *parsed));
}

TEST(AccessKeys, InviteListRevokeThroughTheLocalServer) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());

  // A proxy in the environment never sees the new key: nothing goes through one.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto invited = access(env, {"invite", "laptop"});
  ASSERT_EQ(invited.code, 0) << invited.err;
  auto report = nlohmann::json::parse(invited.out);
  const std::string key = report["access_key"];
  // Compares the whole output, which fixes the member order, the compact form and the single
  // closing newline as well as the values.
  EXPECT_EQ(invited.out, "{\"access_key\":\"" + key + "\",\"name\":\"laptop\"}\n");
  EXPECT_TRUE(key.starts_with("tw1."));

  auto legacy = access(env, {"invite", "--name", "desk"}, "pretty");
  ASSERT_EQ(legacy.code, 0) << legacy.err;
  EXPECT_TRUE(legacy.out.starts_with("Access key for desk: tw1.")) << legacy.out;
  EXPECT_NE(legacy.out.find("run `tarnwick access connect <server-address>` on the client machine.\n"),
            std::string::npos);
  auto yaml = access(env, {"invite", "phone"}, "yaml");
  ASSERT_EQ(yaml.code, 0);
  EXPECT_TRUE(yaml.out.starts_with("---\naccess_key: tw1.")) << yaml.out;
  EXPECT_NE(yaml.out.find("\nname: phone\n...\n"), std::string::npos) << yaml.out;

  auto listed = access(env, {"keys"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto keys = nlohmann::json::parse(listed.out)["keys"];
  // laptop, desk and phone, one for each invite above.
  ASSERT_EQ(keys.size(), 3u);
  // revoke takes an id, not a name, and the invite output holds no id, so it is looked up here by
  // name without relying on the order of the listing.
  std::string laptop_id;
  for (const auto& k : keys)
    if (k["name"] == "laptop") laptop_id = k["id"];
  ASSERT_FALSE(laptop_id.empty());
  // No secret travels in the listing.
  EXPECT_EQ(listed.out.find(access_secret_of(key)), std::string::npos);

  auto revoked = access(env, {"revoke", laptop_id}, "pretty");
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked access key " + laptop_id + ".\n");
  // Revoking the same id a second time succeeds too, with the same answer as a first revoke, so a
  // repeated command does no harm.
  EXPECT_EQ(access(env, {"revoke", laptop_id}).out, "{\"id\":\"" + laptop_id + "\",\"revoked\":true}\n");

  auto table = access(env, {"keys"}, "pretty");
  ASSERT_EQ(table.code, 0);
  EXPECT_TRUE(table.out.starts_with("ID ")) << table.out;
  EXPECT_NE(table.out.find("LAST USED"), std::string::npos);
  EXPECT_NE(table.out.find("revoked"), std::string::npos);
  // None of the three keys has been used to connect, hence "never". The ages are matched by their
  // ending alone, because the number of seconds depends on how fast the test runs.
  EXPECT_NE(table.out.find("never"), std::string::npos);
  EXPECT_NE(table.out.find("s ago"), std::string::npos);

  auto missing = access(env, {"revoke", "nope"});
  // An unknown id exits with 3, while the empty name below is a usage error and exits with 2.
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(keys_error_of(missing)["message"], "access key not found");
  auto bad_name = access(env, {"invite", ""});
  EXPECT_EQ(bad_name.code, 2) << bad_name.err;

  // The server's own log holds none of the keys it issued.
  auto stopped = server.stop();
  EXPECT_EQ(stopped.err.find(access_secret_of(key)), std::string::npos);
}

TEST(AccessKeys, NoKeysAndNoServer) {
  ServeEnv env;
  // No server has run for this directory yet, so there is no saved listener to ask. Just the
  // failure is required here, not a particular code.
  auto never = access(env, {"keys"});
  EXPECT_NE(never.code, 0);
  {
    Server server(env);
    ASSERT_TRUE(server.ready());
    auto empty = access(env, {"keys"}, "pretty");
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "No access keys.\n");
    // With no keys the JSON form is still an object with an empty array, so a script can loop over
    // it without a special case.
    EXPECT_EQ(access(env, {"keys"}).out, "{\"keys\":[]}\n");
    server.stop();
  }
  // local.json stays behind a stopped server.
  auto stopped = access(env, {"revoke", "x"});
  EXPECT_EQ(stopped.code, 8) << stopped.err;
  EXPECT_EQ(keys_error_of(stopped)["message"], "failed to check the selected local server");
  EXPECT_EQ(keys_error_of(stopped)["hint"], "Start `tarnwick serve` for this directory and retry.");

  // Port and address are well formed, but the host is not loopback. Exit code 7 instead of the 8
  // above shows that the address itself is refused, not that a connection to it failed.
  save_listener(env, "192.168.1.5:8080");
  auto remote = access(env, {"keys"});
  EXPECT_EQ(remote.code, 7);
  EXPECT_EQ(keys_error_of(remote)["message"], "saved local listener is not loopback");
}

TEST(AccessKeys, AServerOfAnotherDirectoryIsRefused) {
  ServeEnv env;
  prepare_server_with_key(env);
  ServeEnv other;
  Server server(other);
  ASSERT_TRUE(server.ready());
  // The saved listener of env now leads to the running server of other. That server is alive and
  // on loopback, so what is left to refuse it is the directory it serves.
  save_listener(env, server.local());
  auto refused = access(env, {"revoke", "x"});
  EXPECT_EQ(refused.code, 6) << refused.err;
  EXPECT_EQ(keys_error_of(refused)["message"], "local server does not own the selected pool directory");
}

// A listener of another user on the saved address, answering a status that
// would pass the directory check: the client sends it nothing.
TEST(AccessKeys, AServerOfAnotherUserIsNeverAsked) {
  ServeEnv env;
  prepare_server_with_key(env);
  auto identity = api::canonical_pool_dir(env.pools());
  ASSERT_TRUE(identity);
  const std::string body = nlohmann::json{{"pool_dir", *identity}, {"pool_dir_identity", *identity}}.dump();
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;

  // port_pipe brings the child's port number to the test; seen_pipe receives a copy of whatever
  // bytes a client sends to the child.
  int port_pipe[2], seen_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(seen_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group. If either call fails the child exits before it reports a port.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname below reads back which it was.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      ::_exit(1);
    const std::uint16_t port = ntohs(at.sin_port);
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof buf);
      // A connection that is opened and closed without data writes nothing to the pipe. The client
      // may therefore connect to find out who owns the listener, as long as it sends no request.
      if (n > 0) {
        if (::write(seen_pipe[1], buf, static_cast<std::size_t>(n)) < 0) ::_exit(1);
        if (::write(c, reply.data(), reply.size()) < 0) ::_exit(1);
      }
      ::close(c);
    }
  }
  ::close(port_pipe[1]);
  ::close(seen_pipe[1]);
  std::uint16_t port = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file and a
  // failed assertion here, not an endless wait.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  save_listener(env, "127.0.0.1:" + std::to_string(port));

  auto refused = access(env, {"revoke", "x"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(refused.code, 6) << refused.err;
  EXPECT_EQ(keys_error_of(refused)["message"], "local server is run by another user");
  char seen[16];
  // With the child killed and reaped, and the parent's write end closed, no writer is left. An
  // empty pipe therefore reads as 0 at once, whereas any forwarded byte would give a positive
  // count.
  EXPECT_EQ(::read(seen_pipe[0], seen, sizeof seen), 0);  // not one byte reached it
  ::close(port_pipe[0]);
  ::close(seen_pipe[0]);
}

}  // namespace
}  // namespace tarnwick::testing
