// feed and follow against a real server over its loopback listener: the
// remote branch of each command stores, reads and filters as the local one
// does, and its refusals come before any request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "core/pool.hpp"
#include "pool_commands/cli_run.hpp"
#include "stream_commands/stream_run.hpp"
#include "support/json_lines.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

using nlohmann::json;

class RemoteStreamCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ServeEnv();
    for (const char* name : {"fed", "hist", "live"}) {
      auto created = LocalClient(env_->pools()).create_pool(PoolTarget::name(name), CreateOptions{1 << 20, {}});
      if (!created) throw std::runtime_error(created.error().display());
    }
    server_ = new Server(*env_);
    if (!server_->ready()) throw std::runtime_error("server did not start");
    // Five messages, every other one tagged "odd".
    const std::string hist = url("hist");
    for (int n = 1; n <= 5; ++n) {
      std::vector<std::string> args{"feed", hist, "--data", json{{"n", n}}.dump(), "--format", "json"};
      if (n % 2 == 1) args.insert(args.end(), {"--tag", "odd"});
      Outcome fed = run_tarnwick(args);
      if (fed.code != 0) throw std::runtime_error(fed.err);
    }
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    delete env_;
  }
  static std::string url(const std::string& pool) { return server_->local_url("/") + pool; }

  static ServeEnv* env_;
  static Server* server_;
};

ServeEnv* RemoteStreamCommands::env_ = nullptr;
Server* RemoteStreamCommands::server_ = nullptr;

TEST_F(RemoteStreamCommands, FeedStoresEveryMessageOfAStreamAndEchoesWhatTheServerStored) {
  Outcome fed = run_tarnwick({"feed", url("fed"), "{\"meta\":{\"tags\":[\"a\"]},\"data\":{\"x\":1}} {\"data\":{\"y\":2}}",
                              "--format", "json"});
  ASSERT_EQ(fed.code, 0) << fed.err;
  auto echoed = json_lines(fed.out);
  ASSERT_EQ(echoed.size(), 2u) << fed.out;
  EXPECT_EQ(echoed[0]["meta"]["tags"], json::array({"a"}));
  EXPECT_EQ(echoed[1]["meta"]["tags"], json::array());
  EXPECT_EQ(echoed[1]["seq"], echoed[0]["seq"].get<std::uint64_t>() + 1);

  // From standard input, then read back over HTTP.
  const std::string file = (env_->pools().parent_path() / "input.jsonl").string();
  {
    std::ofstream(file) << "{\"data\":{\"z\":3}}\n";
  }
  Io io;
  io.stdin_file = file;
  Outcome piped = run_tarnwick({"feed", url("fed"), "--format", "json"}, io);
  ASSERT_EQ(piped.code, 0) << piped.err;
  const std::uint64_t seq = json::parse(piped.out)["seq"];
  Outcome fetched = run_tarnwick({"fetch", url("fed"), std::to_string(seq), "--format", "json"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(json::parse(fetched.out)["data"], (json{{"z", 3}}));
  EXPECT_EQ(json::parse(fetched.out)["time"], json::parse(piped.out)["time"]);
}

// The server refuses a message too large for the pool with its limit; the
// command gives the hint a local refusal gives, whichever way it writes.
TEST_F(RemoteStreamCommands, AMessageTooLargeForThePoolIsRefusedWithTheLimitsHint) {
  const json info = json::parse(run_tarnwick({"--dir", env_->pools().string(), "pool", "info", "fed", "--format", "json"}).out);
  const std::uint64_t max = info["ring_size"].get<std::uint64_t>() - 72;
  const std::string file = (env_->pools().parent_path() / "large.json").string();
  std::ofstream(file) << json{{"data", {{"s", std::string(max, 'x')}}}}.dump() << "\n";
  Io io;
  io.stdin_file = file;
  for (const std::string command : {"feed", "duplex"}) {
    SCOPED_TRACE(command);
    Outcome r = run_tarnwick({command, url("fed"), "--format", "json"}, io);
    EXPECT_EQ(r.code, 2) << r.err;
    const json error = json::parse(r.err)["error"];
    EXPECT_TRUE(error.value("message", "").starts_with("payload exceeds ring capacity (")) << error;
    EXPECT_EQ(error.value("hint", ""), "Messages in this pool can be at most " + std::to_string(max) +
                                 " bytes as stored (data and tags as Lite3, usually longer than the JSON text). Send "
                                 "smaller messages, or create a larger pool with pool create --size.");
  }
}

// A stored message that no reader can decode: the server's pool answers
// for it with its seq, and the command's hint says how to read the others.
TEST_F(RemoteStreamCommands, AMessageThatCannotBeDecodedIsNamedWithAWayToTheOthers) {
  const std::string dir = env_->pools().string();
  ASSERT_EQ(run_tarnwick({"--dir", dir, "pool", "create", "bad", "--size", "64K"}).code, 0);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(run_tarnwick({"--dir", dir, "feed", "bad", "--data", json{{"n", n}}.dump()}).code, 0);
  pool_test::overwrite_payload(env_->pools() / "bad.tarnwick", 1, 20);
  const std::string hint = "Message 2 cannot be decoded. The other messages can still be fetched by seq, as with "
                           "`tarnwick fetch " + url("bad") + " SEQ`; `tarnwick doctor` on the server's pool "
                           "directory names every message that cannot be decoded.";
  // A Lite3 tail has no frame for an error: it is cut where the message is.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"fetch", url("bad"), "2", "--format", "json"},
           {"follow", url("bad"), "--tail", "10", "--no-follow", "--format", "json"},
           {"fetch", url("bad"), "2", "--format", "lite3"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Outcome r = run_tarnwick(args);
    EXPECT_EQ(r.code, 7) << r.err;
    if (args.back() == "json") {
      const json error = json::parse(r.err)["error"];
      EXPECT_EQ(error.value("seq", 0), 2) << error;
      EXPECT_EQ(error.value("hint", ""), hint);
    } else {
      EXPECT_NE(r.err.find("\nhint: " + hint + "\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("\nseq: 2\n"), std::string::npos) << r.err;
    }
  }
  Outcome after = run_tarnwick({"fetch", url("bad"), "3", "--format", "json"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(json::parse(after.out)["data"], (json{{"n", 3}}));
}

TEST_F(RemoteStreamCommands, FeedToAMissingPoolIsTheServersNotFound) {
  Outcome fed = run_tarnwick({"feed", url("nowhere"), "--data", "{}", "--format", "json"});
  EXPECT_EQ(fed.code, 3) << fed.err;
  EXPECT_TRUE(fed.out.empty());
}

TEST_F(RemoteStreamCommands, FiniteFollowReadsTheSelectedHistory) {
  struct Case {
    std::vector<std::string> options;
    std::vector<int> wanted;
  };
  const std::vector<Case> cases{
      {{"--tail", "2"}, {4, 5}},
      {{"--tail", "9"}, {1, 2, 3, 4, 5}},
      {{"--tail", "5", "--tag", "odd"}, {1, 3, 5}},
      {{"--since", "1h"}, {1, 2, 3, 4, 5}},
      {{"--since", "1h", "--where", ".data.n > 3"}, {4, 5}},
      {{"--tail", "5", "--one", "--tag", "odd"}, {1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"follow", url("hist"), "--no-follow", "--format", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options.front() + " " + c.options.back());
    Outcome read = run_tarnwick(args);
    ASSERT_EQ(read.code, 0) << read.err;
    std::vector<int> got;
    for (const json& m : json_lines(read.out)) got.push_back(m["data"]["n"]);
    EXPECT_EQ(got, c.wanted);
  }
  // A future --since selects nothing and still ends.
  Outcome none = run_tarnwick({"follow", url("hist"), "--no-follow", "--since", "2999-01-01T00:00:00Z"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(none.out.empty());
}

// A finite follow over HTTP that falls behind the ring while it is blocked
// on its output: the drop notice, on the destination standard output goes
// to too, comes after every message printed before the loss.
TEST_F(RemoteStreamCommands, ADropNoticeComesAfterTheMessagesPrintedBeforeTheLoss) {
  auto created = LocalClient(env_->pools()).create_pool(PoolTarget::name("lossy"), CreateOptions{16 << 20, {}});
  ASSERT_TRUE(created) << created.error().display();
  const std::string pad(1000, 'x');
  auto feed_local = [&](int from, int to) {
    const std::string file = (env_->pools().parent_path() / "lossy.jsonl").string();
    {
      std::ofstream out(file);
      for (int n = from; n <= to; ++n) out << "{\"data\":{\"n\":" << n << ",\"pad\":\"" << pad << "\"}}\n";
    }
    Io io;
    io.stdin_file = file;
    return run_tarnwick({"--dir", env_->pools().string(), "feed", "lossy"}, io).code;
  };
  // A full pool: its history is far more than the socket buffers between
  // server and follower hold.
  ASSERT_EQ(feed_local(1, 12'000), 0);
  Io io;
  io.pipe_size = 4096;
  Proc follower(streamtest::redirected_args({"follow", url("lossy"), "--tail", "1000000", "--no-follow", "--format", "json"},
                                            "2>&1", io),
                io);
  ASSERT_TRUE(follower.read_stdout_until([](const std::string& out) { return !out.empty(); }));
  ASSERT_FALSE(follower.exited());
  // Everything it has not read yet is overwritten while it waits.
  ASSERT_EQ(feed_local(12'001, 36'000), 0);
  Outcome r = follower.wait();
  EXPECT_EQ(r.code, 1) << json_lines(r.out).size() << " lines";
  auto notices = drop_notices_in_place(r.out);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back()["kind"], "drop");
}

TEST_F(RemoteStreamCommands, FollowInLite3PassesTheStoredFramesOn) {
  Outcome framed = run_tarnwick({"follow", url("hist"), "--no-follow", "--tail", "2", "--format", "lite3"});
  ASSERT_EQ(framed.code, 0) << framed.err;
  ASSERT_EQ(framed.out.substr(0, 4), "TWK1");
  // The frames read back as the messages the server holds.
  const std::string file = (env_->pools().parent_path() / "frames.lite3").string();
  {
    std::ofstream(file, std::ios::binary) << framed.out;
  }
  Io io;
  io.stdin_file = file;
  Outcome copied = run_tarnwick({"feed", url("fed"), "--format", "json"}, io);
  ASSERT_EQ(copied.code, 0) << copied.err;
  auto lines = json_lines(copied.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["data"], (json{{"n", 4}}));
  EXPECT_EQ(lines[1]["data"], (json{{"n", 5}}));

  Outcome tagged =
      run_tarnwick({"follow", url("hist"), "--no-follow", "--tail", "5", "--tag", "odd", "--format", "lite3"});
  ASSERT_EQ(tagged.code, 0) << tagged.err;
  EXPECT_EQ(tagged.out.substr(0, 4), "TWK1");
  EXPECT_LT(tagged.out.size(), framed.out.size() * 2);
}

TEST_F(RemoteStreamCommands, FollowOneWaitsForAMessageFedMeanwhile) {
  Proc follow({"follow", url("live"), "--one", "--format", "json"});
  // The follower starts after the newest message it saw; feed until it has
  // seen one, without guessing how long its start takes.
  int fed = 0;
  while (!follow.exited() && fed < 200) {
    Outcome f = run_tarnwick({"feed", url("live"), "--data", json{{"go", ++fed}}.dump(), "--format", "json"});
    ASSERT_EQ(f.code, 0) << f.err;
  }
  Outcome done = follow.wait();
  ASSERT_EQ(done.code, 0) << done.err;
  auto lines = json_lines(done.out);
  ASSERT_EQ(lines.size(), 1u) << done.out;
  EXPECT_TRUE(lines[0]["data"].contains("go"));
}

// An endless follow waits in one long tail request; Ctrl-C cuts it short at
// once instead of after the server's tail timeout.
TEST_F(RemoteStreamCommands, CtrlCEndsAnIdleFollowAtOnce) {
  Proc follow({"follow", url("hist"), "--tail", "1", "--format", "json"});
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out.find("\"n\":5") != std::string::npos; }));
  ASSERT_EQ(::kill(follow.pid(), SIGINT), 0);
  const auto start = std::chrono::steady_clock::now();
  Outcome done = follow.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(done.code, 130) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(json_lines(done.out).size(), 1u) << done.out;
}

TEST_F(RemoteStreamCommands, FollowTimesOutWith124WhenNothingComes) {
  Outcome idle = run_tarnwick({"follow", url("live"), "--timeout", "300ms", "--format", "json"});
  EXPECT_EQ(idle.code, 124) << idle.err;
  EXPECT_TRUE(idle.out.empty());
}

TEST_F(RemoteStreamCommands, DuplexStoresPipedMessagesAndFollowsThePool) {
  const std::string file = (env_->pools().parent_path() / "duplex.jsonl").string();
  {
    std::ofstream(file) << "{\"data\":{\"d\":1}}\n{\"meta\":{\"tags\":[\"t\"]},\"data\":{\"d\":2}}\n";
  }
  Io piped;
  piped.stdin_file = file;
  Outcome sent = run_tarnwick({"duplex", url("fed"), "--format", "json"}, piped);
  ASSERT_EQ(sent.code, 0) << sent.err;
  Outcome read = run_tarnwick({"follow", url("fed"), "--no-follow", "--tail", "2", "--format", "json"});
  ASSERT_EQ(read.code, 0) << read.err;
  auto lines = json_lines(read.out);
  ASSERT_EQ(lines.size(), 2u) << read.out;
  EXPECT_EQ(lines[0]["data"], (json{{"d", 1}}));
  EXPECT_EQ(lines[1]["meta"]["tags"], json::array({"t"}));

  // The receive side shows the history it was asked for while the send
  // side waits for input; the end of input ends the run.
  Proc chat({"duplex", url("hist"), "--tail", "1", "--format", "json"}, Io::stdin_from_test());
  EXPECT_TRUE(chat.read_stdout_until([](const std::string& out) { return out.find("\"n\":5") != std::string::npos; }));
  chat.close_stdin();
  Outcome done = chat.wait();
  EXPECT_EQ(done.code, 0) << done.err;
}

// A server that allows only short tail requests: follow halves its request
// timeout until the server takes it, and reads and times out as usual.
TEST(RemoteStreamLimits, AServersTailTimeoutLimitIsMetByShorterRequests) {
  ServeEnv env;
  auto created = LocalClient(env.pools()).create_pool(PoolTarget::name("short"), CreateOptions{1 << 20, {}});
  ASSERT_TRUE(created) << created.error().display();
  Server server(env, loopback_serve_options({"--max-tail-timeout-ms", "30"}));
  ASSERT_TRUE(server.ready());
  const std::string pool = server.local_url("/") + "short";
  Outcome fed = run_tarnwick({"feed", pool, "--data", "{\"k\":1}", "--format", "json"});
  ASSERT_EQ(fed.code, 0) << fed.err;

  Outcome read = run_tarnwick({"follow", pool, "--no-follow", "--tail", "1", "--format", "json"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(json::parse(read.out)["data"], (json{{"k", 1}}));
  Outcome idle = run_tarnwick({"follow", pool, "--timeout", "200ms", "--format", "json"});
  EXPECT_EQ(idle.code, 124) << idle.err;
  server.stop();
}

// A follower over HTTP while four local writers append 100,000 messages
// between them (20,000 under the address sanitizer, whose follower is many
// times slower): it sees every one, in order, once; any message the ring
// overtook would have been reported as a drop. Its output and the writers'
// echoes are read while they run (a full pipe would hold a writer up), and
// the follower is stopped once the last line has come.
TEST(RemoteStreamWriters, AFollowerMissesNothingWhileFourWritersAppend) {
  constexpr int kWriters = 4;
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kEach = 5'000;
#else
  constexpr int kEach = 25'000;
#endif
  constexpr std::size_t kLines = kWriters * kEach + 1;
  ServeEnv env;
  auto created = LocalClient(env.pools()).create_pool(PoolTarget::name("busy"), CreateOptions{64 << 20, {}});
  ASSERT_TRUE(created) << created.error().display();
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string pool = server.local_url("/") + "busy";

  Proc follow({"follow", pool, "--tail", "1", "--format", "json"});
  // The follower has started once it shows a first message.
  ASSERT_EQ(run_tarnwick({"feed", pool, "--data", "{\"w\":-1,\"i\":0}"}).code, 0);
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }));

  std::vector<std::unique_ptr<Proc>> writers;
  for (int w = 0; w < kWriters; ++w) {
    const std::string file = (env.pools().parent_path() / ("w" + std::to_string(w) + ".jsonl")).string();
    {
      std::ofstream out(file);
      for (int i = 0; i < kEach; ++i) out << "{\"data\":{\"w\":" << w << ",\"i\":" << i << "}}\n";
    }
    Io io;
    io.stdin_file = file;
    writers.push_back(std::make_unique<Proc>(std::vector<std::string>{"--dir", env.pools().string(), "feed", "busy"}, io));
  }
  std::vector<Outcome> fed(kWriters);
  std::vector<std::thread> readers;
  for (int w = 0; w < kWriters; ++w) readers.emplace_back([&, w] { fed[w] = writers[w]->wait(); });
  std::size_t scanned = 0;
  std::size_t seen = 0;
  const bool complete = follow.read_stdout_until(
      [&](const std::string& out) {
        seen += static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(scanned), out.end(), '\n'));
        scanned = out.size();
        return seen >= kLines;
      },
      std::chrono::minutes(4));
  for (std::thread& reader : readers) reader.join();
  for (const Outcome& writer : fed) ASSERT_EQ(writer.code, 0) << writer.err;
  EXPECT_TRUE(complete) << seen << " of " << kLines << " lines";
  ASSERT_EQ(::kill(follow.pid(), SIGINT), 0);
  Outcome done = follow.wait();
  EXPECT_EQ(done.code, 130) << done.err;
  EXPECT_EQ(done.err, "");

  auto lines = json_lines(done.out);
  ASSERT_EQ(lines.size(), kLines);
  std::vector<int> next(kWriters, 0);
  std::uint64_t seq = 0;
  for (const json& line : lines) {
    EXPECT_EQ(line["seq"].get<std::uint64_t>(), ++seq);
    const int w = line["data"]["w"].get<int>();
    if (w < 0) continue;
    // Each writer's messages arrive in the order it wrote them.
    ASSERT_EQ(line["data"]["i"].get<int>(), next[w]++);
  }
  server.stop();
}

// A server that is not there shows the refusals were made before any
// request: a request would fail with a connection error instead.
TEST(RemoteStreamRefusals, AreMadeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string gone = "http://127.0.0.1:9/p";
  const std::vector<Case> cases{
      {{"feed", gone, "--create", "--data", "{}"}, "remote feed does not support --create"},
      {{"follow", gone, "--create"}, "remote follow does not support --create"},
      {{"follow", gone, "--replay", "1", "--tail", "1"}, "remote follow does not support --replay"},
      {{"follow", gone, "--no-notify"}, "remote follow does not support --no-notify"},
      {{"follow", gone, "--replay", "1", "--no-notify", "--tail", "1"}, "remote follow does not support --replay"},
      {{"duplex", gone, "--create"}, "remote duplex does not support --create"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    SCOPED_TRACE(c.message);
    Outcome r = run_tarnwick(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(json::parse(r.err)["error"]["message"], c.message) << r.err;
  }
}

}  // namespace
}  // namespace tarnwick::testing
