// `tarnwick mcp` as a client sees it: requests on standard input, one
// response line each on standard output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/engine_support.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {
namespace {

using nlohmann::json;

// Splits on line feeds and marks an unterminated tail, so a response without its line feed fails
// an exact comparison: "a\nb" gives "a" and "b<no line feed>". Empty text gives no lines, and a
// blank line gives an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
  return out;
}

class McpProgram : public ::testing::Test {
 protected:
  // Binary mode keeps carriage returns and invalid bytes exactly as the test wrote them. The
  // temporary stream is destroyed at the end of its statement, which flushes and closes the file
  // before the program opens it.
  Outcome run_with_input(const std::string& input) {
    const auto file = dir_ / "input.jsonl";
    std::ofstream(file, std::ios::binary) << input;
    Io io;
    io.stdin_file = file.string();
    return run_tarnwick({"--dir", (dir_ / "pools").string(), "mcp"}, io);
  }
  TempDir dir_;
};

TEST_F(McpProgram, AnswersEachRequestLineInOrder) {
  // Thirteen non-empty lines give ten responses. The two blank lines at the top and the two valid
  // notifications get none, while the line of spaces, the line with two objects and the request
  // with the wrong version each get an error. The last line has no line feed on purpose.
  const std::string input =
      "\r\n\n"
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})" "\n"
      "   \n"
      "{\"a\":1} {\"b\":2}\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarnwick_pool_create","arguments":{"name":"p"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tarnwick_feed","arguments":{"pool":"p","data":{"k":"v"}}}})" "\n"
      R"({"jsonrpc":"1","method":"ping"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"tarnwick:///pools/p"}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"no/such"})" "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  Outcome r = run_with_input(input);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  // The client asked for 2024-11-05 but gets the server's own version back, not an echo.
  EXPECT_EQ(json::parse(lines[0])["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(json::parse(lines[1])["id"], "t");
  EXPECT_EQ(json::parse(lines[1])["result"]["tools"].size(), 8u);
  const std::string parse_error = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";
  // Spaces alone do not count as a blank line, so that line is a parse error, as are two objects
  // on one line. The id is null because none could be read.
  EXPECT_EQ(lines[2], parse_error);
  EXPECT_EQ(lines[3], parse_error);
  EXPECT_EQ(json::parse(lines[4])["result"]["structuredContent"]["pool"]["name"], "p");
  // This request has no id either, but being invalid it is answered with a null id instead of
  // being passed over like a notification.
  EXPECT_EQ(lines[5], R"({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::parse(lines[6])["result"]["resources"][0]["uri"], "tarnwick:///pools/p");
  json read = json::parse(json::parse(lines[7])["result"]["contents"][0]["text"].get<std::string>());
  ASSERT_EQ(read["messages"].size(), 1u);  // the notification's feed ran
  EXPECT_EQ(read["messages"][0]["data"], (json{{"k", "v"}}));
  EXPECT_EQ(lines[8], R"({"error":{"code":-32601,"message":"method not found: no/such"},"id":5,"jsonrpc":"2.0"})");
  // The unterminated last line is still served when the input ends.
  EXPECT_EQ(lines[9], R"({"id":6,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpProgram, BlankInputEndsQuietlyAndBadUtf8Fails) {
  // Several carriage returns before the line feed still make a blank line.
  Outcome blank = run_with_input("\n\r\n\r\r\n");
  EXPECT_EQ(blank.code, 0);
  EXPECT_EQ(blank.out, "");

  // The ping before the bad bytes is answered and the one after them is not, so a read failure
  // stops the loop but keeps the responses already written.
  Outcome bad = run_with_input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n\xff\xfe\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(bad.code, 8);
  EXPECT_EQ(lines_of(bad.out), (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_NE(bad.err.find("failed to read MCP request"), std::string::npos) << bad.err;

  Outcome extra = run_tarnwick({"--dir", dir_.path().string(), "mcp", "extra"});
  EXPECT_NE(extra.code, 0);
}

TEST_F(McpProgram, WaitIsAnsweredByAMessageFedFromAnotherProcess) {
  const std::string pools = (dir_ / "pools").string();
  ASSERT_EQ(run_tarnwick({"--dir", pools, "pool", "create", "w"}).code, 0);
  // Standard input has to stay open here, because closing it ends a running wait, as the next test
  // shows.
  Proc mcp({"--dir", pools, "mcp"}, Io::stdin_from_test());
  mcp.write_stdin(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarnwick_wait","arguments":{"pool":"w","after_seq":0,"timeout_ms":60000}}})"
      "\n");
  // The pool is empty, so only a message appended later answers the wait;
  // it is still waiting a moment later.
  const auto feed_input = dir_ / "message.json";
  std::ofstream(feed_input) << R"({"data":{"hello":"there"}})" "\n";
  // This check has to come before the feed. Should the program start slowly, the result is the
  // same, since after_seq 0 also selects a message appended before the wait begins.
  ASSERT_FALSE(mcp.read_stdout_until([](const std::string& out) { return !out.empty(); },
                                     std::chrono::milliseconds(200)));
  Io feed_io;
  feed_io.stdin_file = feed_input.string();
  Outcome fed = run_tarnwick({"--dir", pools, "feed", "w"}, feed_io);
  ASSERT_EQ(fed.code, 0) << fed.err;
  // The response line must arrive before the input is closed, or the wait could end as timed out
  // without the message.
  ASSERT_TRUE(mcp.read_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }));
  mcp.close_stdin();
  Outcome done = mcp.wait();
  EXPECT_EQ(done.code, 0) << done.err;
  json reply = json::parse(lines_of(done.out).at(0));
  EXPECT_EQ(reply["result"]["content"][0]["text"], "Received 1 message(s) from `w`.");
  EXPECT_EQ(reply["result"]["structuredContent"]["messages"][0]["data"], (json{{"hello", "there"}}));
  EXPECT_EQ(reply["result"]["structuredContent"]["timed_out"], false);
}

TEST_F(McpProgram, WaitEndsWhenTheClientClosesItsInput) {
  const std::string pools = (dir_ / "pools").string();
  ASSERT_EQ(run_tarnwick({"--dir", pools, "pool", "create", "w"}).code, 0);
  Proc mcp({"--dir", pools, "mcp"}, Io::stdin_from_test());
  mcp.write_stdin(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarnwick_wait","arguments":{"pool":"w","timeout_ms":60000}}})"
      "\n");
  mcp.close_stdin();
  // Well before the minute of the wait, the process has answered and ended.
  ASSERT_TRUE(mcp.read_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                    std::chrono::seconds(20)));
  Outcome done = mcp.wait();
  EXPECT_EQ(done.code, 0) << done.err;
  json reply = json::parse(lines_of(done.out).at(0));
  // A wait cut short by the end of input reports the same timed_out flag as one that ran its full
  // time.
  EXPECT_EQ(reply["result"]["structuredContent"]["timed_out"], true);
}

TEST_F(McpProgram, ClosedOutputEndsTheLoopWithAWriteError) {
  const auto file = dir_ / "input.jsonl";
  std::ofstream(file) << R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  // With its output closed the program cannot deliver the ping's response, and it exits with 8,
  // the same code as for unreadable input.
  Outcome r = Proc({"--dir", dir_.path().string(), "mcp"}, file.string(), true).wait();
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("failed to flush MCP message"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarnwick::testing
