// Connections from a client's access home to an owner's server on this
// machine: connect with a piped or typed key, remote pool commands on the
// saved connection alone, status, revocation and disconnect; refused keys
// and a server whose pin changed.
#include "support/program_path.hpp"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>

#include <sys/ioctl.h>

#include <fstream>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Two users' homes on one machine: the owner's (who serves and invites)
// and the client's (who connects).
class Homes {
 public:
  Homes() {
    fs::create_directories(owner());
    fs::create_directories(client());
  }
  fs::path owner() const { return dir_.path() / "owner"; }
  fs::path client() const { return dir_.path() / "client"; }
  fs::path key_file(const std::string& text) const {
    const fs::path path = dir_.path() / "key.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Makes `home` the environment of the programs started next.
  static void use(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TARNWICK_ACCESS_HOME", (home / "access").c_str(), 1);
  }

 private:
  TempDir dir_;
};

Outcome as_owner(const Homes& homes, const ServeEnv& env, std::vector<std::string> words, std::string format = "json") {
  Homes::use(homes.owner());
  std::vector<std::string> args{"--dir", env.pools().string(), "--format", format};
  args.insert(args.end(), words.begin(), words.end());
  return run_tarnwick(args);
}

Outcome as_client(const Homes& homes, std::vector<std::string> words, std::string format = "json",
                  const std::string& stdin_file = "") {
  Homes::use(homes.client());
  std::vector<std::string> args{"--dir", (homes.client() / "pools").string(), "--format", format};
  args.insert(args.end(), words.begin(), words.end());
  Io io;
  io.stdin_file = stdin_file;
  return run_tarnwick(args, io);
}

nlohmann::json connect_error_of(const Outcome& out) {
  auto parsed = nlohmann::json::parse(out.err, nullptr, false);
  return parsed.is_object() && parsed.contains("error") ? parsed["error"] : nlohmann::json();
}

std::string invite(const Homes& homes, const ServeEnv& env, const std::string& name) {
  auto invited = as_owner(homes, env, {"access", "invite", name});
  EXPECT_EQ(invited.code, 0) << invited.err;
  return nlohmann::json::parse(invited.out, nullptr, false).value("access_key", "");
}

// Every output and log of a test, to be searched for secrets.
struct Seen {
  std::string all;
  void add(const Outcome& out) { all += out.out + out.err; }
};

// An owner's server with one invited key, and a client's home beside it.
class AccessInvited : public ::testing::Test {
 protected:
  void SetUp() override {
    Homes::use(homes.owner());
    server.emplace(env);
    ASSERT_TRUE(server->ready());
    key = invite(homes, env, "laptop");
    ASSERT_FALSE(key.empty());
  }
  Homes homes;
  ServeEnv env;
  std::optional<Server> server;
  std::string key;
};

TEST_F(AccessInvited, InviteConnectUseRevokeDisconnect) {
  Seen seen;
  const std::string base = server->https_url("");
  const std::string destination = base + "/";

  auto connected = as_client(homes, {"access", "connect", base}, "json", homes.key_file(key + "\r\n"));
  seen.add(connected);
  ASSERT_EQ(connected.code, 0) << connected.err;
  auto report = nlohmann::json::parse(connected.out);
  EXPECT_EQ(report["destination"], destination);
  EXPECT_EQ(report["credentials_saved"], true);
  EXPECT_EQ(report["reachable"], true);
  EXPECT_EQ(report["accepted"], true);
  EXPECT_TRUE(report["problem"].is_null());
  ASSERT_EQ(report["mcp_setup_commands"].size(), 2u);
  EXPECT_EQ(report["mcp_setup_commands"][0],
            "claude mcp add --scope user --transport http tarnwick '" + base + "/mcp'");
  EXPECT_EQ(report.size(), 8u);
  EXPECT_TRUE(report.contains("browser_trust") && report.contains("browser_trust_problem"));

  // The client's pool commands reach the owner's pool on the saved key alone.
  ASSERT_EQ(as_owner(homes, env, {"pool", "create", "chat"}).code, 0);
  auto fed = as_client(homes, {"feed", base + "/chat", "--data", R"({"msg":"hello"})"});
  seen.add(fed);
  ASSERT_EQ(fed.code, 0) << fed.err;
  auto fetched = as_client(homes, {"fetch", base + "/chat", "1"});
  seen.add(fetched);
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("hello"), std::string::npos);
  auto followed = as_client(homes, {"follow", base + "/chat", "--tail", "1", "--no-follow"});
  seen.add(followed);
  ASSERT_EQ(followed.code, 0) << followed.err;
  EXPECT_NE(followed.out.find("hello"), std::string::npos);

  auto listed = as_client(homes, {"access", "list"});
  EXPECT_EQ(listed.out, "[{\"destination\":\"" + destination + "\"}]\n");
  EXPECT_EQ(as_client(homes, {"access", "list"}, "pretty").out, destination + "\n");

  auto status = as_client(homes, {"access", "status", base}, "pretty");
  seen.add(status);
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("Server: " + destination + "\nCredentials saved: yes\nReachable: yes\nAccess accepted: yes\n"),
            std::string::npos)
      << status.out;

  // Revoked on the owner's side: the client's next request is refused.
  auto keys = nlohmann::json::parse(as_owner(homes, env, {"access", "keys"}).out)["keys"];
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(as_owner(homes, env, {"access", "revoke", keys[0]["id"]}).code, 0);
  auto refused = as_client(homes, {"fetch", base + "/chat", "1"});
  seen.add(refused);
  EXPECT_EQ(refused.code, 6) << refused.err;
  auto revoked_status = as_client(homes, {"access", "status", base}, "yaml");
  seen.add(revoked_status);
  EXPECT_EQ(revoked_status.code, 1);
  EXPECT_NE(revoked_status.out.find("accepted: false"), std::string::npos) << revoked_status.out;
  EXPECT_NE(revoked_status.out.find("The server no longer accepts this access key. Ask its owner for a new key."),
            std::string::npos);

  auto gone = as_client(homes, {"access", "disconnect", base}, "pretty");
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.out, "Removed saved credentials for " + base +
                          ".\nThe server key remains valid until its owner revokes it.\n");
  EXPECT_EQ(as_client(homes, {"access", "disconnect", base}).out,
            "{\"credentials_saved\":false,\"destination\":\"" + base + "\"}\n");
  EXPECT_EQ(as_client(homes, {"access", "list"}, "pretty").out, "No saved connections.\n");
  EXPECT_EQ(as_client(homes, {"access", "list"}).out, "[]\n");

  // Without saved credentials: reachable, verdict unknown, exit 1.
  auto unsaved = as_client(homes, {"access", "status", base}, "pretty");
  EXPECT_EQ(unsaved.code, 1);
  EXPECT_NE(unsaved.out.find("Credentials saved: no\nReachable: yes\nAccess accepted: unknown\n"), std::string::npos)
      << unsaved.out;
  EXPECT_EQ(unsaved.out.find("Certificate"), std::string::npos);

  auto stopped = server->stop();
  seen.add(stopped);
  EXPECT_EQ(seen.all.find(access_secret_of(key)), std::string::npos);
}

TEST_F(AccessInvited, RefusedKeysSaveNothing) {
  const std::string base = server->https_url("");

  std::string wrong_secret = key;
  wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
  auto rejected = as_client(homes, {"access", "connect", base}, "json", homes.key_file(wrong_secret + "\n"));
  EXPECT_EQ(rejected.code, 6) << rejected.err;
  EXPECT_EQ(connect_error_of(rejected)["message"], "server rejected the access key for " + base + "/");
  EXPECT_EQ(rejected.out, "");

  // Another server's fingerprint: the secret is never sent.
  std::string wrong_pin = key;
  wrong_pin[4] = wrong_pin[4] == '0' ? '1' : '0';
  auto unverified = as_client(homes, {"access", "connect", base}, "json", homes.key_file(wrong_pin + "\n"));
  EXPECT_EQ(unverified.code, 8) << unverified.err;
  EXPECT_EQ(connect_error_of(unverified)["message"], "could not verify or reach server at " + base + "/");

  auto spaced = as_client(homes, {"access", "connect", base}, "json", homes.key_file(key + " \n"));
  EXPECT_EQ(spaced.code, 2);
  EXPECT_EQ(connect_error_of(spaced)["message"], "invalid access key");
  auto empty = as_client(homes, {"access", "connect", base}, "json");
  EXPECT_EQ(empty.code, 2);
  // The key is read before the address is judged.
  auto bad_url = as_client(homes, {"access", "connect", "http://" + server->https()}, "json", homes.key_file(key));
  EXPECT_EQ(bad_url.code, 2) << bad_url.err;
  auto udp = as_client(homes, {"access", "status", "udp://127.0.0.1:1/p"});
  EXPECT_EQ(udp.code, 2);
  EXPECT_EQ(connect_error_of(udp)["message"], "this command does not support UDP pool refs");

  EXPECT_EQ(as_client(homes, {"access", "list"}).out, "[]\n");
  server->stop();
}

TEST(AccessConnect, AServerWhosePinChangedIsRefused) {
  Homes homes;
  ServeEnv env;
  Homes::use(homes.owner());
  const std::string remote = "127.0.0.1:" + std::to_string(free_loopback_port(SOCK_STREAM));
  auto options = loopback_serve_options();
  options[3] = remote;  // the HTTPS listener comes back on the same address
  std::string key;
  {
    Server server(env, options);
    ASSERT_TRUE(server.ready());
    key = invite(homes, env, "laptop");
    auto connected = as_client(homes, {"access", "connect", "https://" + remote}, "json", homes.key_file(key + "\n"));
    ASSERT_EQ(connected.code, 0) << connected.err;
    server.stop();
  }
  // A new identity: a new key pair, so a new pin.
  fs::remove(env.state_dir() / "identity.json");
  Server server(env, options);
  ASSERT_TRUE(server.ready());

  auto fetched = as_client(homes, {"fetch", "https://" + remote + "/chat", "1"});
  EXPECT_NE(fetched.code, 0);
  auto status = as_client(homes, {"access", "status", "https://" + remote}, "pretty");
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("Credentials saved: yes\nReachable: no\nAccess accepted: unknown\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("What to do: "), std::string::npos);
  auto again = as_client(homes, {"access", "connect", "https://" + remote}, "json", homes.key_file(key + "\n"));
  EXPECT_EQ(again.code, 8);
  EXPECT_EQ(connect_error_of(again)["message"], "could not verify or reach server at https://" + remote + "/");
  EXPECT_EQ(connect_error_of(again)["hint"],
            "Check the exact HTTPS hostname and port, network route, certificate name and validity, and access-key "
            "fingerprint. For Tailscale, use the full MagicDNS name and allow the port. A TLS-terminating proxy needs "
            "its actual frontend certificate configured with --front-cert. The access secret was withheld until TLS "
            "verification passed.");
  server.stop();
}

// A terminal on standard input: the prompt, no echo of what is typed, and
// the terminal's mode back afterwards, also after Ctrl-C.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    std::vector<std::string> all{tarnwick::testing::program_path()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(master_);
    ::close(slave_);
  }
  // Reads what the program shows until `text` has appeared.
  bool read_until(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Echo goes off just after the prompt is out: waits for it within a bound.
  bool echo_goes_off() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (echo_on()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // The rest of the output, now that nothing more comes.
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return status;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string shown_;
};

TEST_F(AccessInvited, TheTypedKeyIsNeverEchoed) {
  Homes::use(homes.client());
  {
    Terminal terminal({"--format", "json", "access", "connect", server->https_url("")});
    ASSERT_TRUE(terminal.echo_on());
    ASSERT_TRUE(terminal.read_until("Access key: "));
    // Echo goes off once the prompt is out; wait for the program to get there.
    EXPECT_TRUE(terminal.echo_goes_off());
    terminal.type(key + "\n");
    const int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.shown();
    EXPECT_NE(terminal.shown().find("\"accepted\":true"), std::string::npos) << terminal.shown();
    EXPECT_EQ(terminal.shown().find(access_secret_of(key)), std::string::npos) << terminal.shown();
    EXPECT_TRUE(terminal.echo_on());
  }
  {
    Terminal terminal({"--format", "json", "access", "connect", server->https_url("")});
    ASSERT_TRUE(terminal.read_until("Access key: "));
    ASSERT_TRUE(terminal.echo_goes_off());
    terminal.type("tw1.partial\x03");
    const int status = terminal.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << terminal.shown();
    EXPECT_TRUE(terminal.echo_on());
    EXPECT_EQ(terminal.shown().find("partial"), std::string::npos);
  }
  server->stop();
}

// In text at a terminal the certificate is offered for browser trust; only
// "y" or "Y" accepts.
TEST_F(AccessInvited, BrowserTrustIsOfferedAtATerminal) {
  Homes::use(homes.client());
  Terminal terminal({"--format", "pretty", "access", "connect", server->https_url("")});
  ASSERT_TRUE(terminal.read_until("Access key: "));
  ASSERT_TRUE(terminal.echo_goes_off());
  terminal.type(key + "\n");
  ASSERT_TRUE(terminal.read_until("Trust this certificate for browser access? [y/N] ")) << terminal.shown();
  terminal.type("yes\n");
  const int status = terminal.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal.shown();
  const std::string& shown = terminal.shown();
  EXPECT_NE(shown.find("Access accepted: yes"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Run these commands in your shell."), std::string::npos);
  EXPECT_NE(shown.find("\nBrowser certificate trust for " + server->https_url("/")), std::string::npos) << shown;
  EXPECT_NE(shown.find("Named addresses: "), std::string::npos);
  EXPECT_EQ(shown.find("To remove it later"), std::string::npos);  // "yes" is a no
  EXPECT_EQ(shown.find(access_secret_of(key)), std::string::npos);
  server->stop();
}

}  // namespace
}  // namespace tarnwick::testing
