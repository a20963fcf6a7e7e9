// Stopping a server with live readers through the built program: open
// tails, event streams and a waiting MCP call end at once as streams the
// server ended, so a Ctrl-C'd server exits 0 at once instead of waiting out
// its drain limit; and what a follower says when its server goes away.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/json_lines.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A long-running curl whose output the test reads as it comes.
std::unique_ptr<Proc> start_curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-q", "-sS", "-N", "--max-time", "30"});
  Io io = Io::of_program("curl");
  return std::make_unique<Proc>(args, io);
}

bool shows(Proc& proc, const std::string& text) {
  return proc.read_stdout_until([&](const std::string& out) { return out.find(text) != std::string::npos; });
}

std::string last_line(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto feed = text.rfind('\n');
  return feed == std::string::npos ? text : text.substr(feed + 1);
}

constexpr std::string_view kStopLine = R"({"error":{"kind":"Io","message":"server is shutting down"}})";

TEST(ServeStop, OpenStreamsAndWaitsEndAtOnceAndTheServerExitsCleanly) {
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  const std::string bearer = "Authorization: Bearer " + access_secret_of(key);
  ASSERT_EQ(run_tarnwick({"--dir", env.pools().string(), "pool", "create", "chat"}).code, 0);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string chat = server.local_url("/chat");
  Outcome fed = run_tarnwick({"feed", chat, "--data", R"({"n":1})", "--format", "json"});
  ASSERT_EQ(fed.code, 0) << fed.err;

  // A call that waits for a message after the only one there is; it is
  // under way once the server lists it among the pool's activity.
  auto waiting = start_curl({server.local_url("/mcp"), "-H", "Content-Type: application/json", "-H",
                             "Accept: application/json, text/event-stream", "-H", "MCP-Protocol-Version: 2025-11-25",
                             "-d",
                             R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tarnwick_wait",)"
                             R"("arguments":{"pool":"chat","after_seq":1,"timeout_ms":60000}}})"});

  // Sixteen tails, each open once it has sent the message already stored:
  // followers over HTTP/1.1 (one of them reading Lite3 frames), and curl
  // over h2c, HTTPS HTTP/2 and HTTPS HTTP/1.1.
  Proc lite3({"follow", chat, "--tail", "1", "--format", "lite3"}, Io{});
  std::vector<std::unique_ptr<Proc>> followers;
  for (int i = 0; i < 5; ++i) {
    followers.push_back(std::make_unique<Proc>(std::vector<std::string>{"follow", chat, "--tail", "1", "--format",
                                                                        "json"},
                                               Io{}));
  }
  std::vector<std::unique_ptr<Proc>> tails;
  const std::string local_tail = server.local_url("/v0/pools/chat/tail?since_seq=1");
  const std::string https_tail = server.https_url("/v0/pools/chat/tail?since_seq=1");
  for (int i = 0; i < 4; ++i) tails.push_back(start_curl({"--http2-prior-knowledge", local_tail}));
  for (const char* version : {"--http2", "--http2", "--http2", "--http1.1", "--http1.1", "--http1.1"}) {
    tails.push_back(start_curl({version, "--cacert", server.cacert(), "-H", bearer, https_tail}));
  }
  // Four event streams: the pool list on both listeners, one pool's log.
  std::vector<std::unique_ptr<Proc>> events;
  events.push_back(start_curl({server.local_url("/v0/ui/pools/stream")}));
  events.push_back(start_curl({"--http2-prior-knowledge", server.local_url("/v0/ui/pools/stream")}));
  events.push_back(start_curl({"--cacert", server.cacert(), "-H", bearer, server.https_url("/v0/ui/pools/stream")}));
  events.push_back(start_curl({server.local_url("/v0/ui/pools/chat/events?since_seq=1")}));

  for (auto& f : followers) ASSERT_TRUE(shows(*f, R"("n":1)")) << f->stderr_so_far();
  ASSERT_TRUE(lite3.read_stdout_until([](const std::string& out) { return !out.empty(); }));
  for (auto& t : tails) ASSERT_TRUE(shows(*t, R"("n":1)")) << t->stderr_so_far();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(shows(*events[i], "event: pools")) << i;
  ASSERT_TRUE(shows(*events[3], R"("n":1)"));
  bool wait_listed = false;
  for (int i = 0; i < 200 && !wait_listed; ++i) {
    wait_listed = curl({server.local_url("/v0/ui/activity")}).out.find("tarnwick_wait") != std::string::npos;
    if (!wait_listed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_listed);

  const auto start = std::chrono::steady_clock::now();
  Outcome stopped = server.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find("timed out"), std::string::npos) << stopped.err;
  // Far below the 10 s drain limit that a held stream used to run into.
  EXPECT_LT(took, 3s);

  // Each stream ended cleanly, a tail with the line that says why.
  for (auto& t : tails) {
    Outcome done = t->wait();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(last_line(done.out), kStopLine) << done.out;
  }
  for (auto& e : events) {
    Outcome done = e->wait();
    EXPECT_EQ(done.code, 0) << done.err;
  }
  Outcome answered = waiting->wait();
  ASSERT_EQ(answered.code, 0) << answered.err;
  const json reply = json::parse(answered.out);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"]["isError"], true) << answered.out;
  EXPECT_EQ(reply["result"]["structuredContent"]["message"], "server is shutting down") << answered.out;

  // A follower says that its server went away, as the I/O failure it is.
  for (auto& f : followers) {
    Outcome done = f->wait();
    EXPECT_EQ(done.code, 8) << done.err;
    EXPECT_EQ(json_lines(done.out).size(), 1u) << done.out;
    const json error = json::parse(done.err)["error"];
    EXPECT_EQ(error["kind"], "Io");
    EXPECT_EQ(error["message"], "server is shutting down");
    EXPECT_EQ(error["hint"], "The server ended this stream because it is stopping. Run the command again once it is back.");
  }
  // A Lite3 stream has no stop frame: it ends, and the next request finds
  // nobody there.
  Outcome framed = lite3.wait();
  EXPECT_EQ(framed.code, 8) << framed.err;
  EXPECT_NE(framed.err.find("server went away"), std::string::npos) << framed.err;
  EXPECT_NE(framed.err.find("Nothing is listening at http://" + server.local()), std::string::npos) << framed.err;
  EXPECT_NE(framed.err.find("Messages from seq 2 on were not read."), std::string::npos) << framed.err;
}

// A server that dies without a word cuts the stream mid-way: the follower
// asks again, finds nobody there, and says so with the seq it would have
// gone on from, not as a fault of the local disk or a broken network.
TEST(ServeStop, AFollowerWhoseServerDiesSaysItWentAwayAndWhereToGoOn) {
  ServeEnv env;
  ASSERT_EQ(run_tarnwick({"--dir", env.pools().string(), "pool", "create", "chat"}).code, 0);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string chat = server.local_url("/chat");
  ASSERT_EQ(run_tarnwick({"feed", chat, "--data", R"({"n":1})"}).code, 0);
  Proc follow({"follow", chat, "--tail", "1", "--format", "json"}, Io{});
  ASSERT_TRUE(shows(follow, R"("n":1)"));
  ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
  Outcome done = follow.wait();
  EXPECT_EQ(done.code, 8) << done.err;
  const json error = json::parse(done.err)["error"];
  EXPECT_EQ(error["kind"], "Io");
  EXPECT_EQ(error["message"], "server went away");
  EXPECT_EQ(error["seq"], 2);
  EXPECT_EQ(error["hint"], "Nothing is listening at http://" + server.local() +
                               " any more. Run the command again once its server is back. Messages from seq 2 on "
                               "were not read.");
}

}  // namespace
}  // namespace tarnwick::testing
