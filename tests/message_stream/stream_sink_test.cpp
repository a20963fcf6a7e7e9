/*
 * Drives `read_message_stream` from a scripted input into an in-memory pool and checks what
 * reaches the pool, what is echoed and how errors end the stream. `feed` ties the parts together:
 * the source hands over the text, the reader builds payloads from it, and the pool's append
 * callback stores a payload and returns the numbered message that the echo prints. Tests that look
 * at the echo run in a child so that its output can be captured, and report their inner result as
 * an exit code. `sink_lite3_frame` builds binary frames for the cases that feed payloads directly.
 */
#include "cli/output.hpp"
#include "core/lite3/lite3.hpp"
#include "fixtures.hpp"
#include "support/child_capture.hpp"

namespace tarnwick::cli {
using core::ErrorKind;
using core::Lite3Doc;
using core::Lite3View;
using core::Result;
using core::Status;
using core::encode_json_as_lite3;
using core::fail;
using core::lite3_to_json_text;

using api::Lite3FrameHeader;
using api::kLite3FrameHeaderSize;

namespace {

using testing::message_of;
using testing::ScriptedSource;

// A pool stand-in: keeps the payloads, numbers them from 1 and refuses the
// append numbered `busy_at` as a busy pool would.
struct FakePool {
  // Kept in the order of the appends; its size after a push is also the new sequence number, so
  // the first message gets 1.
  std::vector<std::vector<std::uint8_t>> stored;
  // Compared with `attempts`, which counts from 1; the default lies beyond any count a test
  // reaches, so nothing is refused.
  std::size_t busy_at = SIZE_MAX;
  // Counts refused appends too, which lets a test see that reading stopped at a refusal.
  std::size_t attempts = 0;

  // The callback holds `this`, so the pool must stay in place and outlive the stream call that
  // uses it.
  AppendPayload append() {
    return [this](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
      if (++attempts == busy_at) return fail(ErrorKind::Busy, "pool is busy");
      stored.emplace_back(payload.begin(), payload.end());
      // The message is rebuilt from the bytes just stored, so a payload that does not decode
      // becomes an error here. It stays in `stored` even then.
      auto text = lite3_to_json_text(Lite3View(payload), 0);
      if (!text) return fail(std::move(text.error()));
      auto wire = nlohmann::json::parse(*text);
      wire["seq"] = stored.size();
      wire["time"] = "1970-01-01T00:00:00.000000" + std::to_string(stored.size()) + "Z";
      return StoredMessage{wire, stored.size(), 1000 * stored.size()};
    };
  }
};

// The second message has no `meta`; the tests expect it to be stored with an empty tag list.
const std::string kTwoMessages = R"({"data":{"a":1},"meta":{"tags":["t"]}} {"data":{"b":"x"}})";

Result<std::uint64_t> feed(FakePool& pool, const MessageStreamOptions& options, std::string input = kTwoMessages) {
  ScriptedSource src({input});
  return read_message_stream(src, options, pool.append());
}

TEST(MessageStream, EchoesEachStoredMessageInTheOutputFormat) {
  // Names stand in sorted order because nlohmann::json keeps them so; `seq` and `time` are the
  // ones FakePool gives.
  const std::string wire1 = R"({"data":{"a":1},"meta":{"tags":["t"]},"seq":1,"time":"1970-01-01T00:00:00.0000001Z"})";
  const std::string wire2 = R"({"data":{"b":"x"},"meta":{"tags":[]},"seq":2,"time":"1970-01-01T00:00:00.0000002Z"})";
  struct Case {
    OutputFormat format;
    std::string want;
  };
  const std::vector<Case> cases = {
      {OutputFormat::Json, wire1 + "\n" + wire2 + "\n"},
      {OutputFormat::Yaml, render_report_text(nlohmann::json::parse(wire1), OutputFormat::Yaml) +
                               render_report_text(nlohmann::json::parse(wire2), OutputFormat::Yaml)},
      {OutputFormat::Pretty, nlohmann::json::parse(wire1).dump(2) + "\n" + nlohmann::json::parse(wire2).dump(2) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.format)));
    auto child = tarnwick::testing::run_in_child([&] {
      FakePool pool;
      MessageStreamOptions options;
      options.format = c.format;
      options.echo = true;
      auto r = feed(pool, options);
      // 3 means a failed read or a wrong count, which keeps that apart from a mere difference in
      // the output.
      return r && *r == 2 ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, c.want);
  }
}

TEST(MessageStream, Lite3EchoIsThePrefixOnceThenTheStoredBytes) {
  auto child = tarnwick::testing::run_in_child([&] {
    FakePool pool;
    MessageStreamOptions options;
    options.format = OutputFormat::Lite3;
    options.echo = true;
    auto r = feed(pool, options);
    return r && *r == 2 ? 0 : 3;
  });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  ASSERT_GE(child.out.size(), 4u);
  EXPECT_EQ(child.out.substr(0, 4), "TWK1");
  EXPECT_EQ(child.out.find("TWK1", 4), std::string::npos);

  // Read the echo back as a framed stream: the stored payloads, with the
  // pool's sequence numbers and times.
  FakePool pool;
  // The child's pool went away with the lambda, so the same input goes through a fresh one here to
  // get the payloads to compare with.
  auto r = feed(pool, {});
  ASSERT_TRUE(r);
  ScriptedSource src({child.out});
  InputReader in(src);
  std::vector<Lite3Input> frames;
  auto n = read_lite3_frames(in, false, [&](InputMessage&& m) -> Status {
    frames.push_back(std::move(std::get<Lite3Input>(m)));
    return {};
  }, check_input_payload);
  ASSERT_TRUE(n) << n.error().display();
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].seq, i + 1);
    // FakePool gives 1000 times the sequence number, so the frames carry 1000 and 2000.
    EXPECT_EQ(frames[i].time, 1000 * (i + 1));
    EXPECT_EQ(frames[i].payload, pool.stored[i]);
  }
}

// With the flag already up, both messages are parsed and counted but neither is appended. An empty
// `stored` shows that, as this pool refuses nothing.
TEST(MessageStream, StopFlagKeepsReadingButStoresNothing) {
  std::atomic<bool> stop{true};
  FakePool pool;
  MessageStreamOptions options;
  options.stop = &stop;
  auto r = feed(pool, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(pool.stored.empty());
  // Built before the check: a bad message still ends the stream.
  auto bad = feed(pool, options, R"({"data":{}} {"data":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(bad.error()), "data must be object");
}

TEST(MessageStream, AppendFailureMidStreamKeepsWhatWasStoredAndPrinted) {
  auto child = tarnwick::testing::run_in_child([&] {
    FakePool pool;
    pool.busy_at = 3;
    MessageStreamOptions options;
    options.echo = true;
    auto r = feed(pool, options, R"({"data":{"n":1}}{"data":{"n":2}}{"data":{"n":3}}{"data":{"n":4}})");
    if (r || r.error().kind() != ErrorKind::Busy || message_of(r.error()) != "pool is busy") return 3;
    // Three attempts for four messages: the third was refused and not repeated, and the fourth was
    // not offered.
    return pool.stored.size() == 2 && pool.attempts == 3 ? 0 : 4;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(std::count(child.out.begin(), child.out.end(), '\n'), 2) << child.out;
  EXPECT_NE(child.out.find(R"("n":2)"), std::string::npos);
}

TEST(MessageStream, TagsAndDataModeReachThePayload) {
  FakePool pool;
  MessageStreamOptions options;
  // In data mode the whole document becomes `data`, so its `seq: 9` ends up as plain data and not
  // as the message's number.
  options.data_mode = true;
  options.tags = {"a", "b"};
  options.input_format = InputFormat::Yaml;
  auto r = feed(pool, options, "x: 1\nseq: 9\n");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(pool.stored.size(), 1u);
  EXPECT_EQ(*lite3_to_json_text(Lite3View(pool.stored[0]), 0), R"({"data":{"seq":9,"x":1},"meta":{"tags":["a","b"]}})");
}

// An empty `json` gives a header with length 0 and no payload. The bytes are copied out of `doc`
// before it goes.
std::string sink_lite3_frame(std::uint64_t seq, std::string_view json) {
  std::string payload;
  if (!json.empty()) {
    Lite3Doc doc;
    EXPECT_TRUE(encode_json_as_lite3(json, doc)) << json;
    payload.assign(reinterpret_cast<const char*>(doc.bytes().data()), doc.bytes().size());
  }
  auto header = Lite3FrameHeader{seq, 0, static_cast<std::uint32_t>(payload.size())}.encode();
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + payload;
}

TEST(MessageStream, Lite3PayloadsMustBeStoredMessages) {
  const std::string good = sink_lite3_frame(1, R"({"meta":{"tags":["t"]},"data":{"a":1}})");
  struct Case {
    std::string payload_json;  // empty: a frame of length 0
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "root is not object"},
      {R"({"a":1})", "meta is not object"},
      {R"({"meta":{"tags":[]},"data":[1]})", "data is not object"},
      {R"({"meta":{},"data":{}})", "meta.tags must be array"},
      {R"({"meta":{"tags":["a",1]},"data":{}})", "meta.tags must be string array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_json);
    // Whether the format is detected or named, the error has to be the same.
    for (auto format : {InputFormat::Auto, InputFormat::Lite3}) {
      FakePool pool;
      MessageStreamOptions options;
      options.input_format = format;
      auto r = feed(pool, options, "TWK1" + good + sink_lite3_frame(2, c.payload_json) + good);
      ASSERT_FALSE(r);
      // The input is at fault, not the pool; the error says where it is.
      EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(message_of(r.error()), c.message);
      // Four prefix bytes and one good frame come before the bad one, so that is where its header
      // begins.
      EXPECT_EQ(r.error().offset(), 4 + good.size());
      EXPECT_EQ(r.error().hint(), "Input message 2 (the Lite3 frame at byte " + std::to_string(4 + good.size()) +
                                      ") is not a valid message payload. Feed frames as `--format lite3` writes "
                                      "them, or name the input's format with -i.");
      // The frame before stays stored; the one after is never read.
      EXPECT_EQ(pool.stored.size(), 1u);
    }
  }
  FakePool pool;
  MessageStreamOptions options;
  options.input_format = InputFormat::Lite3Raw;
  // Raw input is the bare payload, so the frame header is cut off.
  auto raw = feed(pool, options, sink_lite3_frame(0, R"({"a":1})").substr(kLite3FrameHeaderSize));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(message_of(raw.error()), "meta is not object");
  EXPECT_EQ(raw.error().hint(), "The lite3-raw input is not a valid message payload. Feed one payload as `fetch "
                                "--format lite3-raw` writes it, or name the input's format with -i.");
  EXPECT_TRUE(pool.stored.empty());
}

}  // namespace
}  // namespace tarnwick::cli
