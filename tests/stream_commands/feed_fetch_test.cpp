// feed and fetch against the built program.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "api/message.hpp"
#include "platform/file.hpp"
#include "stream_commands/stream_run.hpp"
#include "support/env_guard.hpp"

namespace tarnwick::streamtest {
namespace {

// Runs the feed and fetch commands of the built program on pools of the test's own and compares
// exit codes, output and stored messages. A typical test seeds a pool, runs a command through
// Pools::tw and reads the result back with Pools::history or fetch. Lite3 input is first written
// by the program itself, with follow, fetch or the echo of feed, and then fed from a file. The
// OneShot tests at the end also change the environment of the dynamic loader, to see which
// commands load the JSON library and what happens when it cannot be loaded.
std::vector<nlohmann::json> data_of(const std::vector<nlohmann::json>& messages) {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages) out.push_back(m["data"]);
  return out;
}

TEST(Feed, EveryInputSourceAndFormatStoresTheSameMessages) {
  Pools p;
  p.seed("src", R"({"meta":{"tags":["a"]},"data":{"x":1}} {"data":{"y":"two"}})" "\n");
  // Framed and raw Lite3 as the program itself writes them.
  Outcome framed = p.tw({"follow", "src", "--tail", "2", "--no-follow", "--format", "lite3"});
  ASSERT_EQ(framed.code, 0) << framed.err;
  write_text(p.file("framed.bin"), framed.out);
  // Raw Lite3 carries a single message without a frame, so this file holds only the first one and
  // its case expects just {"x":1}.
  Outcome raw = p.tw({"fetch", "src", "1", "--format", "lite3-raw"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  write_text(p.file("raw.bin"), raw.out);
  write_text(p.file("msgs.json"), R"({"meta":{"tags":["a"]},"data":{"x":1}} {"data":{"y":"two"}})");
  write_text(p.file("msgs.yaml"), "---\nmeta:\n  tags: [a]\ndata:\n  x: 1\n...\n---\ndata:\n  y: two\n...\n");
  // White space alone counts as empty input: the feed ends with code 0 and stores nothing.
  write_text(p.file("empty"), "  \n");

  // Only the data is compared for every case. Tags are looked at after the loop.
  const nlohmann::json both = nlohmann::json::array({{{"x", 1}}, {{"y", "two"}}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_file;
    nlohmann::json data;
  } cases[] = {
      {"argument", {R"({"meta":{"tags":["a"]},"data":{"x":1}} {"data":{"y":"two"}})"}, "", both},
      {"json file", {"-f", p.file("msgs.json").string()}, "", both},
      {"json stdin", {}, p.file("msgs.json").string(), both},
      {"json dash", {"-f", "-"}, p.file("msgs.json").string(), both},
      {"yaml file", {"-f", p.file("msgs.yaml").string()}, "", both},
      {"yaml stdin explicit", {"-i", "yaml"}, p.file("msgs.yaml").string(), both},
      {"framed lite3 stdin", {}, p.file("framed.bin").string(), both},
      {"framed lite3 explicit", {"-i", "lite3", "-f", p.file("framed.bin").string()}, "", both},
      {"raw lite3", {"-i", "lite3-raw", "-f", p.file("raw.bin").string()}, "", nlohmann::json::array({{{"x", 1}}})},
      {"data mode", {"--data", R"({"z":[1,2]})"}, "", nlohmann::json::array({{{"z", {1, 2}}}})},
      {"empty file", {"-f", p.file("empty").string()}, "", nlohmann::json::array()},
      {"blank argument", {" \n "}, "", nlohmann::json::array()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pools are named by the position of the case: dst0 takes the argument, dst1 the JSON file.
    // The checks after the loop read dst1, so a case put in front of these would change what they
    // look at.
    std::string pool = "dst" + std::to_string(n++);
    std::vector<std::string> args{"feed", pool, "--create", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = p.tw(args, c.stdin_file);
    ASSERT_EQ(r.code, 0) << r.err;
    auto echoed = json_lines(r.out);
    auto stored = p.history(pool);
    EXPECT_EQ(nlohmann::json(data_of(stored)), c.data);
    EXPECT_EQ(echoed, stored);  // the echo is what was stored
    if (!stored.empty()) {
      EXPECT_EQ(stored[0]["seq"], 1);
    }
  }
  // Tags of complete messages, and of --data messages from --tag in order.
  EXPECT_EQ(p.history("dst1")[0]["meta"]["tags"], nlohmann::json::array({"a"}));
  EXPECT_EQ(p.history("dst1")[1]["meta"]["tags"], nlohmann::json::array());
  // The tags are given as b, then a, so that sorting them would show as a difference. The new
  // message is the third in dst1, after the two from the loop.
  Outcome tagged = p.tw({"feed", "dst1", "--data", "--tag", "b", "--tag", "a", R"({"k":1})"});
  ASSERT_EQ(tagged.code, 0) << tagged.err;
  EXPECT_EQ(p.history("dst1").back()["meta"]["tags"], nlohmann::json::array({"b", "a"}));
}

TEST(Feed, EchoFormats) {
  Pools p;
  ASSERT_EQ(p.tw({"feed", "t", "--create", R"({"data":{"a":1}})"}).code, 0);
  Outcome yaml = p.tw({"feed", "t", "--format", "yaml", R"({"data":{"a":2}})"});
  EXPECT_EQ(yaml.code, 0) << yaml.err;
  // With position 0, rfind looks at the start of the text only, so this asks whether the output
  // begins with the marker.
  EXPECT_EQ(yaml.out.rfind("---\n", 0), 0u);
  EXPECT_NE(yaml.out.find("seq: 2\n"), std::string::npos);
  EXPECT_TRUE(yaml.out.ends_with("\n...\n"));
  Outcome lite3 = p.tw({"feed", "t", "--format", "lite3", R"({"data":{"a":3}} {"data":{"a":4}})"});
  ASSERT_EQ(lite3.code, 0) << lite3.err;
  // The framed echo reads back into another pool as the same messages.
  write_text(p.file("echo.bin"), lite3.out);
  // No -i is given: feed tells from the bytes that the file holds framed Lite3.
  ASSERT_EQ(p.tw({"feed", "copy", "--create", "-f", p.file("echo.bin").string()}).code, 0);
  auto copy = p.history("copy");
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1]["data"], nlohmann::json({{"a", 4}}));
}

// The local pools named here do not exist, yet a bad option is what gets reported. The missing
// pool comes up only in the last two cases, whose options are in order, and then with code 3 in
// place of 2.
TEST(Feed, OptionChecksComeBeforeInputAndPool) {
  Pools p;
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string hint;
    int code = 2;
  } cases[] = {
      {{"feed", "http://127.0.0.1:9/p", "--create", "{}"}, "remote feed does not support --create",
       "Create the pool on the server with pool create."},
      {{"feed", "missing", "--create-size", "8M", "{}"}, "--create-size requires --create",
       "Add --create or remove --create-size."},
      {{"feed", "missing", "--retry-delay", "1s", "{}"}, "--retry-delay requires --retry",
       "Add --retry or remove --retry-delay."},
      {{"feed", "missing", "--retry", "0", "--retry-delay", "1s", "{}"}, "--retry-delay requires --retry",
       "Add --retry or remove --retry-delay."},
      {{"feed", "missing", "--format", "lite3-raw", "{}"}, "raw Lite3 output requires fetch",
       "Use --format lite3 for feed output."},
      {{"feed", "missing", "-i", "lite3", "{}"}, "binary input requires a file or pipe of complete messages",
       "Remove --data and the inline argument for Lite3 input."},
      {{"feed", "udp://127.0.0.1:9/p", "--durability", "flush", "{}"},
       "UDP feed does not support create, retry, or flush durability",
       "Remove --create, --create-size, --retry, --retry-delay, and --durability flush."},
      {{"feed", "missing", "--durability", "slow", "{}"}, "invalid durability", "Use fast or flush."},
      {{"feed", "missing", "{}"}, "not found", "Pool is missing. Retry with exact command: tarnwick pool create missing", 3},
      {{"feed", "we ird", "{}"}, "not found",
       "Pool is missing. Retry with exact command: tarnwick pool create \"we ird\"", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    // A case about --format brings its own. The others get JSON, so that message and hint can be
    // compared exactly.
    const bool own_format = std::find(args.begin(), args.end(), "--format") != args.end();
    if (!own_format) args.insert(args.end(), {"--format", "json"});
    Outcome r = p.tw(args);
    EXPECT_EQ(r.code, c.code);
    if (own_format) {  // Lite3 formats render errors as text
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
      continue;
    }
    auto err = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(err["message"], c.message);
    EXPECT_EQ(err["hint"], c.hint);
  }
  // Checked once after all the cases: no refusal, the one with --create included, has made even
  // the pool directory.
  EXPECT_FALSE(std::filesystem::exists(p.dir()));
}

TEST(Feed, CreateMakesTheDirectoryAndKeepsAnExistingPool) {
  Pools p;
  Outcome r = p.tw({"feed", "new", "--create", R"({"data":{}})"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto path = std::filesystem::path(p.dir()) / "new.tarnwick";
  EXPECT_EQ(std::filesystem::file_size(path), 1'048'576u);
  // Sizes count in units of 1024, so 256K is 256 * 1024 = 262144 bytes.
  ASSERT_EQ(p.tw({"feed", "sized", "--create", "--create-size", "256K", R"({"data":{}})"}).code, 0);
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(p.dir()) / "sized.tarnwick"), 262'144u);
  // An existing pool: the size is not even read.
  Outcome again = p.tw({"feed", "new", "--create", "--create-size", "bogus", R"({"data":{}})"});
  EXPECT_EQ(again.code, 0) << again.err;
  // Both messages are there, so the second --create left the pool and its first message as they
  // were.
  EXPECT_EQ(p.history("new").size(), 2u);
}

// Both messages come in one argument. The first is stored and echoed before the second fails to
// parse, and it is not taken back: code 2 means that the feed stopped at an error, not that
// nothing was stored.
TEST(Feed, InvalidInputStopsAfterEarlierMessagesWereStored) {
  Pools p;
  Outcome r = p.tw({"feed", "t", "--create", "--format", "json", R"({"data":{"ok":1}} {"data": nope})"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_lines(r.out).size(), 1u);
  EXPECT_EQ(p.history("t").size(), 1u);
}

TEST(Feed, ALineLongerThanThePoolCanStoreIsRefusedAsItIsRead) {
  Pools p;
  ASSERT_EQ(p.tw({"feed", "small", "--create", "--create-size", "64K", R"({"data":{"first":1}})"}).code, 0);
  // 64 KiB of pool, a 4 MiB message behind a small one: the small one is
  // stored, the long one refused (its own end never matters).
  write_text(p.file("long.jsonl"),
             std::string(R"({"data":{"ok":2}})") + "\n" + R"({"data":{"s":")" + std::string(4 << 20, 'x') + "\"}}\n");
  Outcome r = p.tw({"feed", "small", "--format", "json", "-f", p.file("long.jsonl").string()});
  EXPECT_EQ(r.code, 2);
  auto err = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(err["message"], "message is larger than the pool can store");
  // The hint also states the limit as a number. Its exact text is checked in the next test.
  EXPECT_NE(err["hint"].get<std::string>().find("at most "), std::string::npos) << err;
  EXPECT_EQ(json_lines(r.out).size(), 1u);
  // The message from the creation and the small one from the file. Only the latter is echoed by
  // this run.
  EXPECT_EQ(p.history("small").size(), 2u);
}

// The limit a pool states is that of the stored payload (data and tags as
// Lite3), and every way a message comes in takes a message of exactly that
// size and refuses one byte more with the same hint.
TEST(Feed, EveryWayInTakesTheStatedLimitAndRefusesOneByteMoreWithItsHint) {
  Pools p;
  // Payload size of a message whose string is empty. Each further `x` is one byte more, so a
  // string of `payload - overhead` characters gives a payload of just `payload` bytes.
  const std::size_t overhead = api::encode_message_payload({}, {{"s", ""}})->bytes().size();
  for (const std::string size : {"16K", "1M"}) {
    const std::string pool = "p" + size;
    p.seed(pool, "", size);
    const auto info = nlohmann::json::parse(p.tw({"pool", "info", pool, "--format", "json"}).out);
    // The largest payload is 72 bytes less than the ring size the pool itself reports. The hint
    // has to name this same number.
    const std::uint64_t max = info["ring_size"].get<std::uint64_t>() - 72;
    const std::string hint = "Messages in this pool can be at most " + std::to_string(max) +
                             " bytes as stored (data and tags as Lite3, usually longer than the JSON text). Send "
                             "smaller messages, or create a larger pool with pool create --size.";
    // Sequence number of the newest message. The bounds of an empty pool have no `newest`; 0 is
    // used then, so that the next message is `0 + 1`, the first sequence number.
    auto newest = [&]() -> std::uint64_t {
      auto bounds = nlohmann::json::parse(p.tw({"pool", "info", pool, "--format", "json"}).out)["bounds"];
      return bounds.contains("newest") ? bounds["newest"].get<std::uint64_t>() : 0;
    };
    // The limit itself and one byte past it, so that a limit off by one in either direction fails.
    for (const std::uint64_t payload : {max, max + 1}) {
      SCOPED_TRACE(size + " " + std::to_string(payload));
      const nlohmann::json data = {{"s", std::string(payload - overhead, 'x')}};
      // Fatal, since all that follows rests on the payload having exactly this size.
      ASSERT_EQ(api::encode_message_payload({}, data)->bytes().size(), payload);
      const std::string text = nlohmann::json{{"data", data}}.dump();
      // Lite3 inputs as the program writes them, from a pool that takes both.
      p.seed("scratch", "", "4M");
      write_text(p.file("message.json"), text);
      ASSERT_EQ(p.tw({"feed", "scratch", "-f", p.file("message.json").string()}).code, 0);
      write_text(p.file("framed.lite3"), p.tw({"follow", "scratch", "--tail", "1", "--no-follow", "--format", "lite3"}).out);
      write_text(p.file("raw.lite3"), p.tw({"fetch", "scratch", "1", "--format", "lite3-raw"}).out);
      // A small message goes ahead of the long one, so this way in stores one message more than
      // the others.
      write_text(p.file("lines.jsonl"), "{\"data\":{}}\n" + text + "\n");
      // JSON text can also be read as YAML, so the same text serves between the document markers.
      write_text(p.file("message.yaml"), "---\n" + text + "\n...\n");
      // A single JSON-RPC request, on one line, that calls the feed tool with the same data.
      write_text(p.file("mcp.jsonl"),
                 nlohmann::json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", "tarnwick_feed"}, {"arguments", {{"pool", pool}, {"data", data}}}}}}
                         .dump() +
                     "\n");
      // A command line and, for duplex and mcp, which read their message from standard input, the
      // file to pipe in.
      struct Way {
        std::string name;
        std::vector<std::string> args;
        std::string stdin_file;
      };
      std::vector<Way> ways = {
          {"json", {"feed", pool, "-f", p.file("message.json").string()}, ""},
          {"json lines", {"feed", pool, "-f", p.file("lines.jsonl").string()}, ""},
          {"yaml", {"feed", pool, "-i", "yaml", "-f", p.file("message.yaml").string()}, ""},
          {"lite3", {"feed", pool, "-f", p.file("framed.lite3").string()}, ""},
          {"lite3-raw", {"feed", pool, "-i", "lite3-raw", "-f", p.file("raw.lite3").string()}, ""},
          {"duplex", {"duplex", pool, "--format", "json"}, p.file("message.json").string()},
          {"mcp", {"mcp"}, p.file("mcp.jsonl").string()},
      };
      // An argument that long cannot be passed at all.
      if (payload < 100'000) ways.push_back({"argument", {"feed", pool, "--data", data.dump()}, ""});
      for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Read anew for each way in, because they all feed the same pool and each message stored
        // moves the sequence on.
        const std::uint64_t before = newest();
        Outcome r = p.tw(way.args, way.stdin_file);
        // The mcp command tells of a refused message in its reply, so the reply is looked at in
        // place of the exit code and stderr. A reply without `isError` counts as a success.
        if (way.name == "mcp") {
          const auto reply = nlohmann::json::parse(r.out)["result"];
          EXPECT_EQ(reply.value("isError", false), payload > max) << reply;
          if (payload > max) {
            EXPECT_EQ(reply["structuredContent"]["hint"], hint) << reply;
          }
        } else if (payload > max) {
          EXPECT_EQ(r.code, 2) << r.err;
          // Other text may come before the error on stderr, so parsing starts at the last place
          // where an error document begins.
          auto error = nlohmann::json::parse(r.err.substr(r.err.rfind("{\"error\"")))["error"];
          EXPECT_EQ(error["hint"], hint) << error;
        } else {
          EXPECT_EQ(r.code, 0) << r.err;
        }
        // The small first line of lines.jsonl is stored even when the long one is refused. With
        // `before` at 7 it becomes message 8 and a long one that is accepted becomes 9, while the
        // other ways would store theirs as 8.
        const std::uint64_t stored = way.name == "json lines" ? before + 1 : before;
        if (payload > max) {
          EXPECT_EQ(newest(), stored);
        } else {
          ASSERT_EQ(newest(), stored + 1);
          // Raw output is the stored payload alone, so its size has to be the limit to the byte.
          // Only the round with `payload == max` gets here.
          EXPECT_EQ(p.tw({"fetch", pool, std::to_string(stored + 1), "--format", "lite3-raw"}).out.size(), max);
        }
      }
      // The raw file is made from message 1 of this pool, which has to be the message of the
      // current round, so the pool is not kept for the next one.
      std::filesystem::remove(std::filesystem::path(p.dir()) / "scratch.tarnwick");
    }
  }
}

TEST(Feed, WaitsOutAWriterHoldingThePoolLock) {
  Pools p;
  p.seed("t", numbered(1, 1));
  auto pool_file = std::filesystem::path(p.dir()) / "t.tarnwick";
  // Another description holds the writer lock, as another process would,
  // until the feed is seen waiting for it; the append goes through once it
  // is released and nothing is lost.
  auto holder = platform::open_file(pool_file, O_RDONLY);
  ASSERT_TRUE(holder);
  ASSERT_EQ(platform::lock_exclusive(holder->fd()), 0);
  // Started without waiting for its end, because this test has to let go of the lock before the
  // feed can store its message.
  Proc feed(p.args({"feed", "t", "--retry", "3", "--retry-delay", "20ms", R"({"data":{"n":2}})"}), Io{});
  // Not fatal, so that the lock is released and the feed waited for even when this fails.
  EXPECT_TRUE(testing::lock_waiter_seen(pool_file)) << "the feed never waited for the lock";
  platform::unlock(holder->fd());
  Outcome r = feed.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(p.history("t").size(), 2u);
}

// A reader that has gone away is no error: the code is 0, stderr stays empty, and the message is
// stored although its echo reached nobody.
TEST(Feed, ClosedStdoutEndsQuietlyAndKeepsTheMessage) {
  Pools p;
  p.seed("t", "");
  Outcome r = run(p.args({"feed", "t", R"({"data":{"n":1}})"}), "", true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(p.history("t").size(), 1u);
}

TEST(Fetch, EveryOutputFormat) {
  Pools p;
  p.seed("t", R"({"meta":{"tags":["k"]},"data":{"s":"x","f":1.5}})" "\n");
  auto stored = p.history("t").at(0);

  Outcome json = p.tw({"fetch", "t", "1", "--format", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out), stored);
  // Compared byte for byte: compact JSON and one newline. nlohmann::json keeps keys sorted, so the
  // program has to write them in that order too, `f` before `s` here although the input had them
  // the other way round.
  EXPECT_EQ(json.out, stored.dump() + "\n");

  Outcome pretty = p.tw({"fetch", "t", "1", "--format", "pretty", "--color", "never"});
  ASSERT_EQ(pretty.code, 0);
  EXPECT_EQ(nlohmann::json::parse(pretty.out), stored);
  // A line break followed by an indent, which the compact form does not have.
  EXPECT_NE(pretty.out.find("\n  "), std::string::npos);

  Outcome yaml = p.tw({"fetch", "t", "1", "--format", "yaml"});
  ASSERT_EQ(yaml.code, 0);
  EXPECT_EQ(yaml.out.rfind("---\n", 0), 0u);
  EXPECT_NE(yaml.out.find("  - k\n"), std::string::npos);

  Outcome raw = p.tw({"fetch", "t", "1", "--format", "lite3-raw"});
  Outcome framed = p.tw({"fetch", "t", "1", "--format", "lite3"});
  ASSERT_EQ(raw.code, 0);
  ASSERT_EQ(framed.code, 0);
  ASSERT_EQ(framed.out.size(), 4 + 20 + raw.out.size());
  EXPECT_EQ(framed.out.substr(0, 4), "TWK1");
  // Reads `bytes` bytes from offset `at` as a big-endian number: 00 00 01 02 gives 1 * 256 + 2 =
  // 258. Without the cast a byte of 0x80 or more could be negative as a char, and its sign bits
  // would overwrite the higher bytes.
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(framed.out[at + i]);
    return v;
  };
  // The frame as checked here: 4 bytes of prefix, the sequence number in 8 bytes from offset 4, 8
  // bytes from 12 that must not be zero, and the payload length in 4 bytes from 20. The payload
  // starts at 4 + 8 + 8 + 4 = 24.
  EXPECT_EQ(be(4, 8), 1u);
  EXPECT_EQ(be(20, 4), raw.out.size());
  EXPECT_EQ(framed.out.substr(24), raw.out);
  EXPECT_GT(be(12, 8), 0u);
}

TEST(Fetch, MissingMessagesAndPools) {
  Pools p;
  p.seed("t", numbered(1, 3000), "64K");  // wraps: the first messages are gone
  // How many messages fit depends on how they are stored, so the oldest one left is read from the
  // pool and not written down here.
  auto oldest = p.history("t").at(0)["seq"].get<std::uint64_t>();
  // Fatal: had nothing been dropped, message 1 would still be there and the cases below would
  // prove nothing.
  ASSERT_GT(oldest, 1u);
  const std::string hint = "Check available messages: tarnwick pool info t (or tarnwick follow t --tail 10).";
  // Three numbers below the range still held and one past its end, 3001 after 3000 messages. A
  // message that was overwritten and one that never existed get the same answer.
  for (const std::string& seq : std::vector<std::string>{"0", "1", std::to_string(oldest - 1), "3001"}) {
    SCOPED_TRACE(seq);
    Outcome r = p.tw({"fetch", "t", seq, "--format", "json"});
    EXPECT_EQ(r.code, 3);
    auto err = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(err["message"], "message not found");
    EXPECT_EQ(err["hint"], hint);
  }
  // The number right after a missing one can be fetched, so the edge is exact.
  EXPECT_EQ(p.tw({"fetch", "t", std::to_string(oldest)}).code, 0);

  Outcome missing = p.tw({"fetch", "nope", "1", "--format", "json"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(nlohmann::json::parse(missing.err)["error"]["hint"],
            "Create it first: tarnwick pool create nope (or pass --dir for a different pool directory).");
  // A UDP reference is refused for its kind, with code 2, unlike the 3 for something that was not
  // found.
  Outcome udp = p.tw({"fetch", "udp://127.0.0.1:9/t", "1", "--format", "json"});
  EXPECT_EQ(udp.code, 2);
  EXPECT_EQ(nlohmann::json::parse(udp.err)["error"]["message"], "this command does not support UDP pool refs");
}

// The loader's account of what a run loaded (LD_DEBUG=files), on stderr
// after the program's own output.
Outcome run_telling_loads(const Pools& p, const std::vector<std::string>& args) {
  // The variable is set in the environment of the test itself, which the started program inherits
  // and its loader reads.
  testing::EnvGuard env;
  env.set("LD_DEBUG", "files");
  return p.tw(args);
}

// A command that reads no JSON starts with the C library alone: JSON's
// library, and the shared C++ runtime it brings, are loaded by the first
// JSON text that needs them, and not before.
TEST(OneShot, OnlyACommandThatReadsJsonLoadsTheJsonLibrary) {
  Pools p;
  p.seed("t", R"({"meta":{"tags":["k"]},"data":{"s":"\u00e9","f":0.394823}})" "\n");
  const std::string stored = p.tw({"fetch", "t", "1"}).out;
  const std::vector<std::string> readers[] = {
      {"fetch", "t", "1"},
      {"fetch", "t", "1", "--format", "yaml"},
      {"fetch", "t", "9"},  // an error document
      {"follow", "t", "--no-follow"},
      {"pool", "info", "t"},
  };
  for (const auto& args : readers) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const Outcome r = run_telling_loads(p, args);
    EXPECT_EQ(r.err.find("libsimdjson"), std::string::npos) << r.err;
    // The loader writes these words for a library opened while the program runs, so this also
    // catches one under another name.
    EXPECT_EQ(r.err.find("dynamically loaded"), std::string::npos) << r.err;
#ifndef __SANITIZE_ADDRESS__  // whose runtime needs the shared C++ runtime, and it the maths library
    EXPECT_EQ(r.err.find("libstdc++"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libm.so"), std::string::npos) << r.err;
#endif
  }
  // The loader's account goes to stderr, so stdout must be the same as in the run without it.
  EXPECT_EQ(run_telling_loads(p, {"fetch", "t", "1"}).out, stored);
}

// `line` repeated past what a stream reads without the JSON library.
std::string long_input(std::string_view line) {
  // Only whole lines are added, so the text may run past 65536 bytes. {"n":7} with its newline has
  // 8 bytes and gives 8192 lines, 65536 bytes in all; {"data":{"n":7}} has 17 and gives 3856
  // lines, 65552 bytes.
  std::string text;
  while (text.size() < 64 * 1024) text.append(line).append("\n");
  return text;
}

// A feed of one message reads it without loading the JSON library; a long
// input, or a text only the library reads, loads it. The message stores
// the bytes, and echoes the line, that it does when it comes after a long
// input, read by the library.
TEST(OneShot, AFeedOfOneMessageLeavesTheJsonLibraryUnloaded) {
  Pools p;
  // `loads` tells whether the message by itself makes the program load the library. The --data
  // case has the key `n` twice, so both readers must treat a repeated key alike for the stored
  // bytes to match. The last number is 2^64 - 1, above the signed 64-bit maximum of
  // 9223372036854775807.
  const struct {
    std::string name;
    std::vector<std::string> options;
    std::string message;
    bool loads;
  } cases[] = {
      {"message", {}, R"({"meta":{"tags":["k"]},"data":{"s":"\u00e9\n","f":0.394823,"n":-3,"a":[1e5,{}]}})", false},
      {"data", {"--data", "--tag", "k"}, R"({"s":"\u00e9","f":0.394823,"n":-3,"n":null})", false},
      {"minus zero", {}, R"({"data":{"z":-0}})", true},
      {"an integer past the signed range", {}, R"({"data":{"n":18446744073709551615}})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pool = "p" + std::to_string(n++);
    std::vector<std::string> args = {"feed", pool, "--create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.message);
    const Outcome fed = run_telling_loads(p, args);
    // The loader's account is long, so only its last 2000 characters are printed. The minimum
    // keeps the start from going below zero: with 500 characters it is 500 - 500 = 0.
    ASSERT_EQ(fed.code, 0) << fed.err.substr(fed.err.size() - std::min<std::size_t>(fed.err.size(), 2000));
    EXPECT_EQ(fed.err.find("libsimdjson") != std::string::npos, c.loads);

    // After a long input: the same message, read by the library.
    const std::string filler = long_input(c.options.empty() ? R"({"data":{"n":7}})" : R"({"n":7})");
    // Each filler line is one message, so the message under test gets sequence number `before +
    // 1`, and its echo is line `before`, counted from 0.
    const auto before = std::count(filler.begin(), filler.end(), '\n');
    write_text(p.file("after.json"), filler + c.message);
    std::vector<std::string> after = {"feed", pool + "-after", "--create", "--create-size", "16M", "-f",
                                      p.file("after.json").string()};
    after.insert(after.end(), c.options.begin(), c.options.end());
    const Outcome late = run_telling_loads(p, after);
    ASSERT_EQ(late.code, 0) << late.err.substr(0, 500);
    EXPECT_NE(late.err.find("libsimdjson"), std::string::npos);
    const Outcome want = p.tw({"fetch", pool + "-after", std::to_string(before + 1), "--format", "lite3-raw"});
    const Outcome got = p.tw({"fetch", pool, "1", "--format", "lite3-raw"});
    ASSERT_EQ(want.code, 0) << want.err;
    // Two empty outputs would be equal as well, so that is ruled out first.
    EXPECT_FALSE(got.out.empty());
    EXPECT_EQ(got.out, want.out);
    // Takes one line, counted from 0, and cuts out what must differ between the two runs, the
    // sequence number and the time: 1 in the first pool against 3857 behind a filler of 3856
    // messages. The pattern needs the two fields side by side, in this order and after another
    // key.
    const auto echo_of = [](std::string_view out, std::size_t line) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < line; ++i) at = out.find('\n', at) + 1;
      const std::string text(out.substr(at, out.find('\n', at) - at));
      return std::regex_replace(text, std::regex(R"(,"seq":[0-9]+,"time":"[^"]*")"), "");
    };
    EXPECT_EQ(echo_of(fed.out, 0), echo_of(late.out, static_cast<std::size_t>(before)));
  }
}

// Without a usable JSON library a command that needs it fails as the
// loader fails a program whose library is missing; the others, a feed of
// one message among them, still work.
TEST(OneShot, AJsonLibraryThatCannotBeLoadedFailsOnlyTheCommandsThatNeedIt) {
  Pools p;
  p.seed("t", R"({"data":{"n":1}})" "\n");
  const std::filesystem::path broken = p.file("broken-libs");
  std::filesystem::create_directories(broken);
  // The file bears the name the loader looks for, and LD_LIBRARY_PATH is searched before the
  // system directories, so the loader comes upon it first and fails on its contents.
  write_text(broken / TARNWICK_SIMDJSON_SONAME, "not a library");
  testing::EnvGuard env;
  env.set("LD_LIBRARY_PATH", broken.string());

  const Outcome fetched = p.tw({"fetch", "t", "1"});
  EXPECT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(nlohmann::json::parse(fetched.out)["data"], nlohmann::json::parse(R"({"n":1})"));

  const Outcome one = p.tw({"feed", "t", R"({"data":{"n":2}})"});
  EXPECT_EQ(one.code, 0) << one.err;
  // -0 is read by the library alone.
  const Outcome fed = p.tw({"feed", "t", R"({"data":{"z":-0}})"});
  EXPECT_EQ(fed.code, 127);
  // Nothing was echoed, and the count at the end shows that nothing was stored either.
  EXPECT_EQ(fed.out, "");
  EXPECT_EQ(fed.err.rfind("tarnwick: error while loading shared libraries: ", 0), 0u) << fed.err;
  EXPECT_NE(fed.err.find(TARNWICK_SIMDJSON_SONAME), std::string::npos) << fed.err;
  // Taken back before the pool is read again, so that the last check does not depend on the broken
  // directory.
  env.set("LD_LIBRARY_PATH", std::nullopt);
  // The seeded message and the one with n = 2.
  EXPECT_EQ(p.history("t").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::streamtest
