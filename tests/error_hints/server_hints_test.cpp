// Errors that come from a server or a socket, run as a user meets them:
// each hint names the real cause (a refused key, nothing listening, a port
// another program holds, a server already running for the directory), a
// failed start leaves nothing it created, and a server's not-found errors
// keep their pool and tell a missing pool from a missing message.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The error object a command wrote to standard error in the JSON form.
json hint_test_error_of(const Outcome& r) {
  // With exceptions turned off, text that is not one JSON document parses to a discarded value.
  // Such output becomes an empty object, so later lookups give their defaults and the test fails
  // on its expectations instead of throwing.
  const json parsed = json::parse(r.err, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("error")) return json::object();
  return parsed["error"];
}

// A missing hint reads as an empty string, but value() throws when `error` is not an object.
std::string hint_test_text(const json& error) { return error.value("hint", std::string()); }

// `args` with `text` on standard input.
Outcome hint_test_run_with_input(const TempDir& dir, const std::vector<std::string>& args, const std::string& text) {
  // Every call for the same `dir` overwrites this one file, so two such commands cannot share a
  // directory at the same time.
  const fs::path input = dir / "stdin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the program opens the file.
  std::ofstream(input, std::ios::binary) << text;
  Io io;
  io.stdin_file = input.string();
  return run_tarnwick(args, io);
}

// Gives each test its own running server whose directory holds one empty pool, `orders`. Its UDP
// port is opened without --udp-follow, which the UDP test relies on to see followers refused.
class ServerHints : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = prepare_server_with_key(env_);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which is why TearDown
    // checks `server_` for null.
    ASSERT_EQ(run_tarnwick({"--dir", env_.pools().string(), "pool", "create", "orders"}).code, 0);
    // Port 0 lets the system pick a free port, so tests must read the real one back from the
    // server.
    server_ = std::make_unique<Server>(env_, loopback_serve_options({"--udp=127.0.0.1:0"}));
    ASSERT_TRUE(server_->ready());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string pools() const { return env_.pools().string(); }

  ServeEnv env_;
  TempDir scratch_;
  std::string key_;
  // Declared after `env_`, so it is destroyed before the environment it was built from.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerHints, ARefusedKeyAsksForANewOneAndAnAbsentServerIsNamed) {
  const std::string origin = "https://" + server_->https();
  Outcome connected = hint_test_run_with_input(scratch_, {"access", "connect", origin, "--format", "json"}, key_ + "\n");
  ASSERT_EQ(connected.code, 0) << connected.err;
  // Proves that the saved key works before it is revoked, so the refusals below come from the
  // revocation.
  ASSERT_EQ(run_tarnwick({"pool", "list", origin}).code, 0);

  Outcome keys = run_tarnwick({"--dir", pools(), "access", "keys", "--format", "json"});
  ASSERT_EQ(keys.code, 0) << keys.err;
  // The test needs the key it connected with to be the first one listed; revoking another would
  // leave the commands below working.
  const std::string id = json::parse(keys.out)["keys"][0]["id"].get<std::string>();
  ASSERT_EQ(run_tarnwick({"--dir", pools(), "access", "revoke", id}).code, 0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"follow", origin + "/orders"}, std::vector<std::string>{"pool", "list", origin}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--format", "json"});
    Outcome refused = run_tarnwick(all);
    EXPECT_EQ(refused.code, 6) << refused.err;
    const json error = hint_test_error_of(refused);
    EXPECT_EQ(error.value("message", ""), "invalid access key") << refused.err;
    EXPECT_EQ(hint_test_text(error), "The server no longer accepts this access key. Ask its owner for a new key, then "
                                     "run `tarnwick access connect " + origin + "` again.");
  }

  // Copied while the server object exists, because the expected hint needs the address after the
  // reset.
  const std::string local = server_->local();
  ASSERT_EQ(server_->stop().code, 0);
  // Leaves the pointer null, so TearDown does not stop the server a second time.
  server_.reset();
  Outcome down = run_tarnwick({"pool", "list", "http://" + local, "--format", "json"});
  EXPECT_EQ(down.code, 8) << down.err;
  const json error = hint_test_error_of(down);
  EXPECT_EQ(error.value("message", ""), "request failed");
  EXPECT_EQ(hint_test_text(error),
            "Nothing is listening at http://" + local +
                ". Check that its server is running and that the address and port are right.");
}

TEST_F(ServerHints, AStartThatCannotServeSaysWhyAndLeavesNothingItCreated) {
  // A second server of the same directory: the running one and its address.
  Outcome second = run_tarnwick(env_.serve_args());
  // Exit code 5 is for a directory already being served; a held address, below, gives 8.
  EXPECT_EQ(second.code, 5) << second.err;
  EXPECT_EQ(hint_test_text(hint_test_error_of(second)),
            "A server already runs for this pool directory at http://" + server_->local() +
                "; stop it first, or pass --dir for another directory.");

  const std::string udp = "127.0.0.1:" + std::to_string(server_->udp_port());
  struct Case {
    std::vector<std::string> binds;
    std::string held;
    std::string option;
  };
  // Each case takes one address from the running server. The first two leave their other address
  // at port 0, so only the named option can be at fault. The last column is the option as the hint
  // spells it, which for UDP is a placeholder and not the value passed.
  const std::vector<Case> cases = {
      {{"--bind", server_->local(), "--remote-bind", "127.0.0.1:0"}, server_->local(), "--bind"},
      {{"--bind", "127.0.0.1:0", "--remote-bind", server_->https()}, server_->https(), "--remote-bind"},
      {loopback_serve_options({"--udp=" + udp}), udp, "--udp=ADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // A directory the start creates, with a parent it creates too.
    const fs::path fresh = scratch_ / "new" / "pools";
    // The directory must stay at index 1, where the second half of the loop replaces it.
    std::vector<std::string> args{"--dir", fresh.string(), "serve"};
    args.insert(args.end(), c.binds.begin(), c.binds.end());
    Outcome busy = run_tarnwick(args);
    EXPECT_EQ(busy.code, 8) << busy.err;
    EXPECT_EQ(hint_test_text(hint_test_error_of(busy)),
              "Another program holds " + c.held + "; choose another address with " + c.option + ".");
    // Checks the parent, since removing only `pools` would leave `new` behind. The next case uses
    // the same path and needs it absent again.
    EXPECT_FALSE(fs::exists(scratch_ / "new"));

    // A directory that was there keeps what it held, and gains nothing.
    const fs::path kept = scratch_ / "kept";
    // Succeeds when the directory is already there, as it is from the second case on.
    fs::create_directories(kept);
    std::ofstream(kept / "note") << "mine";
    args[1] = kept.string();
    EXPECT_EQ(run_tarnwick(args).code, 8);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(kept)) left.push_back(e.path().filename().string());
    // Directory iteration has no set order, but with a single expected name no sorting is needed.
    EXPECT_EQ(left, std::vector<std::string>{"note"});
  }
  // The running server's own state is untouched by the refused starts.
  EXPECT_TRUE(fs::exists(env_.state_dir() / "local.json"));
  EXPECT_EQ(status_of(curl({"-i", server_->local_url("/healthz")}).out), 200);
}

TEST_F(ServerHints, AccessCommandsNameTheDirectoryTheyLookedAt) {
  // No server runs for the directory the command looked at.
  const fs::path other = scratch_ / "other";
  // The directory exists, so the failure can only be about the server and not about a missing
  // path.
  fs::create_directories(other);
  Outcome invite = run_tarnwick({"--dir", other.string(), "access", "invite", "laptop", "--format", "json"});
  EXPECT_EQ(invite.code, 3) << invite.err;
  const json error = hint_test_error_of(invite);
  // The message shows the directory with a trailing slash, although the option was given without
  // one.
  EXPECT_EQ(error.value("message", ""), "no server runs for pool directory " + other.string() + "/");
  EXPECT_EQ(hint_test_text(error),
            "Start `tarnwick serve` for this directory, or pass --dir with the directory a running server serves.");

  // An access home that others may read.
  EnvGuard guard;
  // The space in the name makes the quotes around the path in the chmod hint necessary.
  const fs::path home = scratch_ / "access home";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);
  guard.set("TARNWICK_ACCESS_HOME", home.string());
  Outcome connect = hint_test_run_with_input(
      scratch_, {"access", "connect", "https://" + server_->https(), "--format", "json"}, key_ + "\n");
  EXPECT_EQ(connect.code, 6) << connect.err;
  const json refused = hint_test_error_of(connect);
  EXPECT_EQ(refused.value("message", ""), "failed to create private saved connection directory");
  EXPECT_EQ(refused.value("path", ""), home.string());
  EXPECT_EQ(hint_test_text(refused), "Make it private: chmod 700 \"" + home.string() + "\"");
  ::chmod(home.c_str(), 0700);
  // The same key and server are accepted once the mode is 0700, so the mode alone caused the
  // refusal and the hint's advice works.
  EXPECT_EQ(hint_test_run_with_input(scratch_, {"access", "connect", "https://" + server_->https()}, key_ + "\n").code,
            0);
}

TEST_F(ServerHints, AServersNotFoundErrorsKeepThePoolAndTellPoolFromMessage) {
  const std::string base = "http://" + server_->local();
  Outcome info = run_tarnwick({"pool", "info", base + "/nf", "--format", "json"});
  EXPECT_EQ(info.code, 3) << info.err;
  // The path is the pool's name, not the whole URL that was typed.
  EXPECT_EQ(hint_test_error_of(info).value("path", ""), "nf") << info.err;

  Outcome no_pool = run_tarnwick({"fetch", base + "/none", "1", "--format", "json"});
  EXPECT_EQ(no_pool.code, 3) << no_pool.err;
  const json pool_error = hint_test_error_of(no_pool);
  // A `seq` in the error marks a missing message, so it must be absent when the pool itself is
  // missing.
  EXPECT_FALSE(pool_error.contains("seq")) << no_pool.err;
  EXPECT_EQ(hint_test_text(pool_error),
            "Pool path not found. Check the path or pass --dir for a different pool directory.");

  // SetUp stores nothing in `orders`, so the pool is found but message 1 is not.
  Outcome no_message = run_tarnwick({"fetch", base + "/orders", "1", "--format", "json"});
  EXPECT_EQ(no_message.code, 3) << no_message.err;
  const json message_error = hint_test_error_of(no_message);
  // The default of 0 makes an absent `seq` fail here too.
  EXPECT_EQ(message_error.value("seq", 0), 1);
  EXPECT_EQ(hint_test_text(message_error), "Check available messages: tarnwick pool info " + base +
                                               "/orders (or tarnwick follow " + base + "/orders --tail 10).");
}

TEST_F(ServerHints, AUdpFollowTheServerDoesNotTakeSaysWhatToDo) {
  struct Case {
    std::string address;
    std::string pool;
    int code;
    std::string message;
    std::string hint;
  };
  const std::string input = "127.0.0.1:" + std::to_string(server_->udp_port());
  // A port nothing receives on.
  const std::string nothing = "127.0.0.1:" + std::to_string(free_loopback_port(SOCK_DGRAM));
  // A second server, which takes followers.
  ServeEnv follow_env;
  // It needs its own environment because a directory takes only one server at a time. The
  // fixture's server keeps running without followers for the first case.
  Server followers(follow_env, loopback_serve_options({"--udp=127.0.0.1:0", "--udp-follow"}));
  ASSERT_TRUE(followers.ready());
  const std::string follow = "127.0.0.1:" + std::to_string(followers.udp_port());
  // The exit code tells the three causes apart: 6 when the server refuses followers, 8 when
  // nothing receives on the port, 3 when the server lacks the pool.
  const std::vector<Case> cases = {
      {input, "orders", 6, "UDP follow is disabled; enable --udp-follow",
       "The server on " + input + " takes UDP input but no followers. Restart it with --udp-follow added: `tarnwick "
       "serve --udp=" + input + " --udp-follow`."},
      {nothing, "orders", 8, "UDP follow receive failed",
       "Nothing receives UDP on " + nothing + ". Start the server there with `tarnwick serve --udp=" + nothing +
           " --udp-follow`."},
      {follow, "nope", 3, "not found",
       "The server on " + follow + " has no pool named nope. Create it in the directory the server serves: `tarnwick "
       "--dir DIR pool create nope`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Outcome r = run_tarnwick({"follow", "udp://" + c.address + "/" + c.pool, "--format", "json"});
    EXPECT_EQ(r.code, c.code) << r.err;
    const json error = hint_test_error_of(r);
    EXPECT_EQ(error.value("message", ""), c.message) << r.err;
    EXPECT_EQ(hint_test_text(error), c.hint) << r.err;
  }
  // This server is local to the test, so TearDown does not stop it.
  followers.stop();

  // A message too large to feed over UDP is named as what it is.
  Outcome big = hint_test_run_with_input(scratch_, {"feed", "udp://" + input + "/orders", "--data", "--format", "json"},
                                         json{{"x", std::string(70'400, 'a')}}.dump());
  // The input is 70,400 letters plus the 8 characters around them in {"x":""}, so 70,408 bytes,
  // already past the 65,467 limit.
  EXPECT_EQ(big.code, 2) << big.err;
  // After the notice that UDP sends are unconfirmed.
  const std::size_t last = big.err.rfind('\n', big.err.size() - 2);
  const json error = json::parse(big.err.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  ASSERT_FALSE(error.is_discarded()) << big.err;
  const std::string text = error["error"].value("message", "");
  // Only the text around the size is checked, so the test does not depend on how the program
  // counts the message's bytes.
  EXPECT_TRUE(text.starts_with("UDP feed message is ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes; maximum is 65467, so that a follower receives it in one datagram of at most "
                             "65507 bytes"))
      << text;
}

}  // namespace
}  // namespace tarnwick::testing
