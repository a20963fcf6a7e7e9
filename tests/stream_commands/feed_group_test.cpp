// feed into a local pool stores the messages it has already read as one
// group: each is echoed only once stored, in input order with its own time,
// and nothing is held back while feed waits for more input.
#include <gtest/gtest.h>

#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

// True once the output holds an echo line of sequence number `seq`.
std::function<bool(const std::string&)> feed_group_echoed(std::uint64_t seq) {
  const std::string mark = "\"seq\":" + std::to_string(seq) + ",";
  return [mark](const std::string& out) { return out.find(mark) != std::string::npos; };
}

std::string feed_group_message(int n, std::size_t pad = 0) {
  return R"({"meta":{"tags":["g"]},"data":{"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(pad, 'x') +
         "\"}}\n";
}

TEST(FeedGroup, PipedMessagesAreEchoedOnceStoredInOrderWhileInputStaysOpen) {
  for (std::string durability : {"fast", "flush"}) {
    SCOPED_TRACE(durability);
    Pools p;
    Proc feed(p.args({"feed", "g", "--create", "--create-size", "4M", "--durability", durability}),
              Io::stdin_from_test());
    // One message, then feed waits for input: its echo must be out already.
    feed.write_stdin(feed_group_message(1));
    ASSERT_TRUE(feed.read_stdout_until(feed_group_echoed(1))) << feed.stdout_so_far();
    // Many at once, one of them larger than a group holds, then a wait again.
    std::string burst;
    for (int n = 2; n <= 120; ++n) burst += feed_group_message(n, n == 60 ? 300 * 1024 : 0);
    feed.write_stdin(burst);
    ASSERT_TRUE(feed.read_stdout_until(feed_group_echoed(120))) << feed.stdout_so_far().size();
    feed.close_stdin();
    Outcome r = feed.wait();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto echoed = json_lines(r.out);
    ASSERT_EQ(echoed.size(), 120u);
    for (std::size_t i = 0; i < echoed.size(); ++i) {
      EXPECT_EQ(echoed[i]["seq"], i + 1);
      EXPECT_EQ(echoed[i]["data"]["n"], i + 1);
      EXPECT_EQ(echoed[i]["meta"]["tags"], nlohmann::json::array({"g"}));
    }
    // What was echoed is what is stored, times included.
    EXPECT_EQ(p.history("g"), echoed);
  }
}

TEST(FeedGroup, MessagesBeforeAFaultAreStoredAndEchoedBeforeItIsTold) {
  Pools p;
  // All in one buffer: the fault is met while the messages before it are
  // still waiting to be stored.
  write_text(p.file("in"), feed_group_message(1) + feed_group_message(2) + feed_group_message(3) + R"({"data":5})");
  Outcome r = p.tw({"feed", "g", "--create"}, p.file("in").string());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "data must be object");
  auto echoed = json_lines(r.out);
  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(p.history("g"), echoed);
}

// A fault met after more messages than one group and many input blocks
// hold, from a file and from a pipe written in odd pieces: the messages
// before it are stored and echoed, and the fault is told exactly.
TEST(FeedGroup, AFaultAfterManyMessagesIsToldExactlyFromAFileAndAPipe) {
  std::string before;
  for (int n = 1; n <= 200; ++n) {
    // Strings with brackets and escapes, blank lines and CRLF between some.
    before += R"({"meta":{"tags":["g"]},"data":{"n":)" + std::to_string(n) + R"(,"s":"{[\"\\ )" +
              std::string(static_cast<std::size_t>(n % 70), 'x') + "\"}}" + (n % 3 ? "\n" : "\r\n\r\n");
  }
  struct Case {
    const char* name;
    std::string tail;
    std::string error;  // standard error, exactly
  };
  const Case cases[] = {
      {"invalid literal", "{\"data\":{\"a\":\n tru}}\n",
       R"({"error":{"causes":["[json.exception.parse_error.101] parse error at line 2, column 5: syntax error while )"
       R"(parsing value - invalid literal; last read: '\"a\":<U+000A> tru}'"],"kind":"Usage","message":"invalid JSON message"}})"
       "\n"},
      {"bad escape", "{\"data\":{\"s\":\"\\x\"}}\n",
       R"({"error":{"causes":["[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while )"
       R"(parsing value - invalid string: forbidden character after backslash; last read: '\"\\x'"],"kind":"Usage",)"
       R"("message":"invalid JSON message"}})"
       "\n"},
      {"data not an object", "\r\n{\"data\":5}\n",
       R"({"error":{"hint":"Put message contents in an object.","kind":"Usage","message":"data must be object"}})"
       "\n"},
      {"cut short", "{\"data\":{\"s\":\"" + std::string(100, 'y'),
       R"({"error":{"kind":"Usage","message":"incomplete JSON message"}})"
       "\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pipe ? " from a pipe" : " from a file"));
      Pools p;
      const std::string pool = "g" + std::to_string(n++);
      Outcome r;
      if (pipe) {
        Proc feed(p.args({"feed", pool, "--create", "--create-size", "4M"}), Io::stdin_from_test());
        const std::string input = before + c.tail;
        for (std::size_t at = 0, chunk = 1; at < input.size(); at += chunk, chunk = chunk * 7 % 997 + 1) {
          feed.write_stdin(input.substr(at, chunk));
        }
        feed.close_stdin();
        r = feed.wait();
      } else {
        write_text(p.file("in"), before + c.tail);
        r = p.tw({"feed", pool, "--create", "--create-size", "4M", "-f", p.file("in").string()});
      }
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err, c.error);
      auto echoed = json_lines(r.out);
      ASSERT_EQ(echoed.size(), 200u);
      EXPECT_EQ(echoed.back()["data"]["n"], 200);
      EXPECT_EQ(p.history(pool), echoed);
    }
  }
}

}  // namespace
}  // namespace tarnwick::streamtest
