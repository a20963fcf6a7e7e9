// The browser UI's data routes of the real server, driven with curl: the
// pool snapshot, the pool-change stream, the pool event stream and the
// request activity, on the loopback listener and over HTTPS with a key.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "core/pool.hpp"
#include "support/env_guard.hpp"
#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::Pool;
using core::PoolHeader;
using core::PoolTarget;
using core::snapshot_header;

using api::LocalClient;
using api::append_json_now;
using api::get_frame;
using api::get_message;
using api::serialize_message_wire;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A served pool that the test writes into with the library.
class UiPoolWriter {
 public:
  // The default size is 1 << 20, or 1,048,576 bytes. Creating a pool does not open it here, so the
  // constructor does both by name, and it throws when either fails: no writer exists without an
  // open pool, which is why the methods below use pool_ unchecked.
  UiPoolWriter(const ServeEnv& env, const std::string& name, std::uint64_t size = 1 << 20)
      : client_(env.pools()) {
    auto created = client_.create_pool(PoolTarget::name(name), CreateOptions{size, {}});
    if (!created) throw std::runtime_error(created.error().display());
    auto opened = client_.open_pool(PoolTarget::name(name));
    if (!opened) throw std::runtime_error(opened.error().display());
    pool_.emplace(std::move(*opened));
  }
  // Returns the sequence number given to the message, which the tests pass back to payload_size()
  // and message_text(). It throws instead of asserting because GoogleTest's ASSERT macros cannot
  // be used in a function that returns a value.
  std::uint64_t append(const json& data, const std::vector<std::string>& tags = {}) {
    auto m = append_json_now(*pool_, data, tags, Durability::Fast);
    if (!m) throw std::runtime_error(m.error().display());
    return m->seq;
  }
  // The message must still be retained, because the lookup result is dereferenced without a check.
  // The same holds for message_text().
  std::uint64_t payload_size(std::uint64_t seq) const { return get_frame(*pool_, seq)->payload.size(); }
  // Builds the text expected after "data: " in a message event, so the stream tests compare whole
  // bodies with what the library itself would write.
  std::string message_text(std::uint64_t seq) const { return serialize_message_wire(*get_message(*pool_, seq)).dump(); }
  // Takes a new snapshot on each call, so head, tail and oldest_seq have to be read after the
  // appends they are meant to reflect.
  PoolHeader header() const { return *snapshot_header(*pool_); }

 private:
  // Declared before pool_, so the pool is destroyed before the client that opened it.
  LocalClient client_;
  std::optional<Pool> pool_;
};

// Returns while curl is still running, and the caller has to kill it and wait for it. curl honours
// -q only as the first argument, where it skips the user's configuration file; -N turns off output
// buffering so that events show up as they arrive; --max-time ends a forgotten stream after 60
// seconds.
std::unique_ptr<Proc> open_stream_curl(std::vector<std::string> args) {
  Io io;
  io.program = "curl";
  std::vector<std::string> all{"-q", "-sS", "-N", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Proc>(all, io);
}

// The number of complete server-sent events in `text`.
std::size_t event_count(const std::string& text, std::string_view name) {
  std::size_t n = 0;
  // The line end belongs to the marker, so a longer event name that starts with `name` does not
  // match.
  const std::string marker = "event: " + std::string(name) + "\n";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // An event counts once a blank line follows its marker. For "event: pools\ndata: {}\n\nevent:
    // pools\nda" the result is 1, as nothing closes the second event yet.
    if (text.find("\n\n", at) != std::string::npos) ++n;
  }
  return n;
}

// The data line of the last complete event named `name`.
json last_event_data(const std::string& text, std::string_view name) {
  const std::string marker = "event: " + std::string(name) + "\ndata: ";
  const std::size_t at = text.rfind(marker);
  // Compact JSON escapes line ends inside strings, so the first blank line after the marker can
  // only be the end of the event.
  const std::size_t end = text.find("\n\n", at);
  return json::parse(text.substr(at + marker.size(), end - at - marker.size()));
}

// The pools of a document with the ages that change between snapshots left out.
json without_ages(json document) {
  for (json& pool : document["pools"]) {
    // Non-const operator[] would insert a null "metrics" into a pool that has none, and erase() by
    // key throws on null. Such a pool is left as it is.
    if (pool.contains("metrics")) {
      pool["metrics"]["age"].erase("oldest_age_ms");
      pool["metrics"]["age"].erase("newest_age_ms");
    }
  }
  return document;
}

// The server starts only when a test calls start(), so a test can prepare pools or environment
// variables first. Since TearDown() expects exit code 0, each test here also checks that the
// server shuts down in order. `env` is declared before `server` and so outlives it.
class UiDataRoutes : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    server = std::make_unique<Server>(env, loopback_serve_options(std::move(extra)));
    ASSERT_TRUE(server->ready());
  }
  // With -i the response head comes before the body in `out`, which lets one result serve both the
  // header checks and body_of().
  Outcome get(const std::string& path) { return curl({"-i", server->local_url(path)}); }
  std::string body(const std::string& path) { return body_of(get(path).out); }
  void TearDown() override {
    if (server) {
      Outcome stopped = server->stop();
      EXPECT_EQ(stopped.code, 0) << stopped.err;
    }
  }

  ServeEnv env;
  std::unique_ptr<Server> server;
};

TEST_F(UiDataRoutes, SnapshotOfAMissingDirectoryAndItsOrder) {
  start();
  Outcome none = get("/v0/ui/pools");
  EXPECT_EQ(status_of(none.out), 200);
  EXPECT_NE(none.out.find("content-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(none.out.find("tarnwick-version: 0\r\n"), std::string::npos);
  EXPECT_EQ(body_of(none.out), R"({"pools":[]})");

  UiPoolWriter a(env, "a");
  UiPoolWriter ab(env, "a-b");
  UiPoolWriter upper(env, "B");
  a.append({{"n", 1}});
  const std::string text = body("/v0/ui/pools");
  const json document = json::parse(text);
  // Written as parsed and dumped again: every object's keys ascend.
  EXPECT_EQ(document.dump(), text);
  ASSERT_EQ(document["pools"].size(), 3u);
  // This order fits a byte comparison of names that carry a suffix such as ".tarnwick": 'B' (0x42)
  // is below 'a' (0x61), and '-' (0x2D) is below '.' (0x2E). Comparing the bare names would put
  // "a" ahead of "a-b".
  EXPECT_EQ(document["pools"][0]["name"], "B");
  EXPECT_EQ(document["pools"][1]["name"], "a-b");
  EXPECT_EQ(document["pools"][2]["name"], "a");
  const PoolHeader empty = ab.header();
  // An empty pool has an empty frame list, which differs from the null that stands for a list too
  // long to send.
  EXPECT_EQ(document["pools"][1]["ring"].dump(),
            R"({"first":null,"frames":[],"head":)" + std::to_string(empty.head) + R"(,"tail":)" +
                std::to_string(empty.tail) + "}");
  const json& ring = document["pools"][2]["ring"];
  EXPECT_EQ(ring["first"], 1);
  // A frame takes its payload plus 72 bytes, rounded up to a multiple of 8. A payload of 10 gives
  // 82, then 89 / 8 = 11, and so 88 bytes.
  const std::uint64_t size = (a.payload_size(1) + 72 + 7) / 8 * 8;
  // Each entry is a pair of start offset and size. With a single message, its frame starts at the
  // tail and ends at the head.
  EXPECT_EQ(ring["frames"], json::array({json::array({a.header().tail, size})}));
  EXPECT_EQ(ring["head"], a.header().head);
}

TEST_F(UiDataRoutes, FrameListUpTo4096RetainedMessages) {
  start();
  // 4 MiB leaves 1,024 bytes for each of the 4,096 messages, far more than these small ones need,
  // so none is evicted and the frames stay in one run.
  UiPoolWriter p(env, "p", 4 << 20);
  for (int i = 0; i < 4096; ++i) p.append({{"i", i}});
  json ring = json::parse(body("/v0/ui/pools"))["pools"][0]["ring"];
  ASSERT_EQ(ring["frames"].size(), 4096u);
  EXPECT_EQ(ring["first"], 1);
  // Each frame starts where the one before it ended (no wrap in this pool).
  for (std::size_t i = 1; i < 4096; ++i) {
    ASSERT_EQ(ring["frames"][i][0].get<std::uint64_t>(),
              ring["frames"][i - 1][0].get<std::uint64_t>() + ring["frames"][i - 1][1].get<std::uint64_t>());
  }
  EXPECT_EQ(ring["head"].get<std::uint64_t>(),
            ring["frames"][4095][0].get<std::uint64_t>() + ring["frames"][4095][1].get<std::uint64_t>());

  // One message past the limit drops the whole list instead of cutting it short: `first` and
  // `frames` both turn null, while head and tail are still reported.
  p.append({{"i", 4096}});
  ring = json::parse(body("/v0/ui/pools"))["pools"][0]["ring"];
  const PoolHeader h = p.header();
  EXPECT_EQ(ring.dump(), R"({"first":null,"frames":null,"head":)" + std::to_string(h.head) + R"(,"tail":)" +
                             std::to_string(h.tail) + "}");
}

TEST_F(UiDataRoutes, EventStreamFramesGapsAndMissingPools) {
  start();
  UiPoolWriter p(env, "p");
  p.append({{"z", 1}, {"a", 2}}, {"t"});
  p.append({{"n", 2}});
  // get() returns only when curl exits, so a request on an existing pool needs a timeout or a
  // `max` to end the stream.
  Outcome out = get("/v0/ui/pools/p/events?timeout_ms=300");
  EXPECT_EQ(status_of(out.out), 200);
  EXPECT_NE(out.out.find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(out.out.find("cache-control: no-cache, no-transform\r\n"), std::string::npos);
  EXPECT_NE(out.out.find("tarnwick-version: 0\r\n"), std::string::npos);
  EXPECT_EQ(body_of(out.out), "event: message\ndata: " + p.message_text(1) + "\n\nevent: message\ndata: " +
                                  p.message_text(2) + "\n\n");
  EXPECT_EQ(body("/v0/ui/pools/p/events?tag=t&max=1"), "event: message\ndata: " + p.message_text(1) + "\n\n");
  EXPECT_EQ(body("/v0/ui/pools/p/events?max=0"), "");

  // A well-formed name with no pool behind it is reported inside the stream: the status stays 200
  // and the body is one error event.
  Outcome missing = get("/v0/ui/pools/nope/events");
  EXPECT_EQ(status_of(missing.out), 200);
  const std::string error = body_of(missing.out);
  EXPECT_TRUE(error.starts_with(R"(event: error)" "\n" R"(data: {"error":{"kind":"NotFound",)")) << error;
  EXPECT_TRUE(error.ends_with("}}\n\n")) << error;
  EXPECT_EQ(event_count(error, "error"), 1u);

  // A small pool that has evicted its first messages.
  UiPoolWriter small(env, "small", 64 * 1024);
  std::uint64_t last = 0;
  while (small.header().oldest_seq < 5) last = small.append({{"pad", std::string(900, 'x')}});
  const std::uint64_t oldest = small.header().oldest_seq;
  // The range ends just before the oldest retained message. If that is 5, the text reads "messages
  // 1-4" and names 5 as the next one, while `seq` repeats the requested start.
  EXPECT_EQ(body("/v0/ui/pools/small/events?since_seq=1&gap_policy=error"),
            R"(event: error)" "\n" R"(data: {"error":{"kind":"RetentionGap","message":"messages 1-)" +
                std::to_string(oldest - 1) + " are no longer retained; the next available message is " +
                std::to_string(oldest) + "\",\"seq\":1}}\n\n");
  // Without gap_policy=error the same request skips the gap and begins at the oldest retained
  // message.
  const std::string resumed = body("/v0/ui/pools/small/events?since_seq=1&max=1");
  EXPECT_EQ(resumed, "event: message\ndata: " + small.message_text(oldest) + "\n\n");
  // More than one message is still retained, so the single event above is due to max=1 and not to
  // the pool running out.
  EXPECT_GT(last, oldest);

  // %2F decodes to a slash inside the name. This is refused before any stream starts, so the body
  // is bare JSON without event framing.
  EXPECT_EQ(body_of(get("/v0/ui/pools/a%2Fb/events").out),
            R"({"error":{"kind":"Usage","message":"pool name must not contain path separators"}})");
  EXPECT_EQ(status_of(get("/v0/ui/pools/p/events?gap_policy=stop").out), 400);
  EXPECT_EQ(body_of(get("/v0/ui/pools/p/events?timeout_ms=30001").out),
            R"({"error":{"kind":"Usage","message":"tail timeout exceeds server limit"}})");
}

TEST_F(UiDataRoutes, PoolChangeStreamSendsTheDocumentAndEachChange) {
  start();
  UiPoolWriter p(env, "p");
  p.append({{"n", 1}});
  auto first = open_stream_curl({"-i", server->local_url("/v0/ui/pools/stream")});
  ASSERT_TRUE(first->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 1; }));
  const std::string head = first->stdout_so_far();
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("cache-control: no-cache, no-transform\r\n"), std::string::npos);
  EXPECT_EQ(head.find("tarnwick-version"), std::string::npos);
  const std::string data_prefix = "event: pools\ndata: ";
  const std::size_t data_at = head.find(data_prefix) + data_prefix.size();
  const std::string data = head.substr(data_at, head.find("\n\n", data_at) - data_at);
  EXPECT_EQ(json::parse(data).dump(), data) << "compact, keys ascending";
  // The two documents are taken at different moments, so their ages may differ even when nothing
  // else does.
  EXPECT_EQ(without_ages(json::parse(data)), without_ages(json::parse(body("/v0/ui/pools"))));

  // A second stream joins the live channel and starts from its document.
  auto second = open_stream_curl({server->local_url("/v0/ui/pools/stream")});
  ASSERT_TRUE(second->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 1; }));

  // The thresholds count events from the start of each stream: the opening document is 1, this
  // append makes 2, and creating "q" makes 3.
  p.append({{"n", 2}});
  for (auto* stream : {first.get(), second.get()}) {
    ASSERT_TRUE(stream->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 2; }, 5s));
    EXPECT_EQ(last_event_data(stream->stdout_so_far(), "pools")["pools"][0]["bounds"]["newest"], 2);
  }
  UiPoolWriter added(env, "q");
  ASSERT_TRUE(first->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 3; }, 5s));
  EXPECT_EQ(last_event_data(first->stdout_so_far(), "pools")["pools"].size(), 2u);

  // Only ages pass: nothing more is sent (the next bytes would be the
  // keep-alive 15 s later).
  EXPECT_FALSE(first->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 4; }, 1s));
  ::kill(first->pid(), SIGKILL);
  ::kill(second->pid(), SIGKILL);
  // Both curl processes have exited once these waits return, so their connections are closed
  // before the third stream opens.
  first->wait();
  second->wait();

  // After the last stream has gone, a new one starts its own watcher.
  auto third = open_stream_curl({server->local_url("/v0/ui/pools/stream")});
  ASSERT_TRUE(third->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 1; }));
  p.append({{"n", 3}});
  ASSERT_TRUE(third->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 2; }, 5s));
  EXPECT_EQ(last_event_data(third->stdout_so_far(), "pools")["pools"][0]["bounds"]["newest"], 3);
  ::kill(third->pid(), SIGKILL);
  third->wait();
}

// A reader that stalls in the middle of a document while a newer one
// replaces it is the last holder of the old one: its last slice must still
// be the document's. The stall is an HTTP/2 stream window, which holds the
// document in the server rather than in the kernel's buffers; the allocator
// is told to map such a document on its own, so that its release is felt.
TEST_F(UiDataRoutes, AStalledStreamFinishesADocumentThatANewerOneReplaced) {
  // Enough pools to push the document past 100,000 bytes, well above both the 65,536-byte mapping
  // threshold and the 20,000-byte window.
  constexpr int kManyPools = 200;
  EnvGuard allocator;
  // glibc reads this variable when a process starts, so it must be set before start() launches the
  // server.
  allocator.set("MALLOC_MMAP_THRESHOLD_", "65536");
  std::vector<std::unique_ptr<UiPoolWriter>> pools;
  for (int i = 0; i < kManyPools; ++i) {
    pools.push_back(std::make_unique<UiPoolWriter>(env, "pool-" + std::to_string(i), 64 << 10));
    pools.back()->append({{"n", 1}});
  }
  start();
  ASSERT_GT(body("/v0/ui/pools").size(), 100'000u);

  const std::string local = server->local();
  // Splits host from port at the last colon.
  const auto colon = local.rfind(':');
  H2Peer stalled(local.substr(0, colon), static_cast<std::uint16_t>(std::stoi(local.substr(colon + 1))), false);
  ASSERT_TRUE(stalled.connected());
  constexpr std::uint32_t kWindow = 20'000;
  // Setting 0x4 is HTTP/2's initial window size. It lets the server send 20,000 bytes of DATA on
  // stream 1 and then stop until a WINDOW_UPDATE arrives.
  stalled.send(h2_preface({{0x4, kWindow}}) + h2_request(1, "GET", "/v0/ui/pools/stream", local, true));
  std::string data;
  // Reads until the window is used up, leaving at least 80,000 bytes of the document unsent.
  // Frames of other types are dropped.
  while (data.size() < kWindow) {
    auto frame = stalled.next(10s);
    ASSERT_TRUE(frame) << data.size();
    if (frame->type == kH2Data && frame->stream == 1) data += frame->payload;
  }
  // Another stream sees the change go out: by then the stalled one alone
  // holds the first document, most of it unsent.
  auto watcher = open_stream_curl({server->local_url("/v0/ui/pools/stream")});
  ASSERT_TRUE(watcher->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 1; }));
  pools[0]->append({{"n", 2}});
  ASSERT_TRUE(watcher->read_stdout_until([](const std::string& s) { return event_count(s, "pools") >= 2; }, 5s));
  ::kill(watcher->pid(), SIGKILL);
  watcher->wait();

  auto window_update = [](std::uint32_t stream, std::uint32_t bytes) {
    // The increment is four bytes, highest first: 1 << 30 becomes 40 00 00 00 in hex.
    const std::string increment{static_cast<char>(bytes >> 24), static_cast<char>(bytes >> 16),
                                static_cast<char>(bytes >> 8), static_cast<char>(bytes)};
    return h2_frame(kH2WindowUpdate, 0, stream, increment);
  };
  // Both windows have to grow. Stream 0 stands for the whole connection, whose default 65,535
  // bytes have 45,535 left after the first read, too few for the rest of the document.
  stalled.send(window_update(0, 1u << 30) + window_update(1, 1u << 30));
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       event_count(data, "pools") < 2 && std::chrono::steady_clock::now() < until;) {
    auto frame = stalled.next(1s);
    if (stalled.closed()) break;
    if (frame && frame->type == kH2Data && frame->stream == 1) data += frame->payload;
  }
  ASSERT_EQ(event_count(data, "pools"), 2u) << data.size() << " bytes";
  const std::string marker = "event: pools\ndata: ";
  std::size_t at = data.find(marker);
  for (int newest : {1, 2}) {
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = data.find("\n\n", at);
    // With exceptions turned off, damaged bytes give a discarded value, so the test fails with the
    // document's number instead of a parse exception.
    const json parsed = json::parse(data.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "document " << newest;
    EXPECT_EQ(parsed["pools"].size(), static_cast<std::size_t>(kManyPools));
    at = data.find(marker, end);
  }
}

TEST_F(UiDataRoutes, ActivityListsTailsUnderTheirPools) {
  start();
  UiPoolWriter p(env, "p");
  UiPoolWriter quiet(env, "quiet");
  auto tail = open_stream_curl({"-A", "ui-test/1", server->local_url("/v0/pools/p.tarnwick/tail")});
  json snapshot;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    snapshot = json::parse(body("/v0/ui/activity"));
    // curl connects in its own time, so the first snapshots may not list the tail yet. A missing
    // key reads as null, which counts as empty, and the loop tries again.
    if (!snapshot["pools"]["p"]["entries"].empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(snapshot.contains("hostname"));
  const json local_files = {{"available", false}, {"error", "Local file observation requires macOS or Linux"}};
  EXPECT_EQ(snapshot["pools"]["quiet"], json({{"entries", json::array()}, {"local_files", local_files}}));
  ASSERT_EQ(snapshot["pools"]["p"]["entries"].size(), 1u);
  json entry = snapshot["pools"]["p"]["entries"][0];
  EXPECT_TRUE(entry["age_ms"].is_number_unsigned());
  // The age varies from run to run, so only its type is checked. Comparing all that remains also
  // catches an unexpected extra field.
  entry.erase("age_ms");
  EXPECT_EQ(entry, json({{"kind", "native"},
                         {"operation", "GET /v0/pools/:pool/tail"},
                         {"peer_ip", "127.0.0.1"},
                         {"user_agent", "ui-test/1"}}));
  ::kill(tail->pid(), SIGKILL);
  tail->wait();
}

TEST_F(UiDataRoutes, McpGetNamesTheAllowedMethod) {
  start();
  Outcome out = get("/mcp");
  EXPECT_EQ(status_of(out.out), 405);
  EXPECT_NE(out.out.find("allow: POST\r\n"), std::string::npos) << out.out;
}

TEST(UiDataRoutesHttps, KeysOpenTheDataButNeverTheActivity) {
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  Server server(env);
  ASSERT_TRUE(server.ready());
  UiPoolWriter p(env, "p");
  p.append({{"n", 1}});
  auto fetch = [&](const std::string& path, bool with_key) {
    std::vector<std::string> args{"-i", "--cacert", server.cacert()};
    if (with_key) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + access_secret_of(key));
    }
    args.push_back(server.https_url(path));
    return curl(args);
  };
  Outcome pools = fetch("/v0/ui/pools", true);
  EXPECT_EQ(status_of(pools.out), 200);
  EXPECT_EQ(json::parse(body_of(pools.out))["pools"][0]["name"], "p");
  Outcome refused = fetch("/v0/ui/pools", false);
  EXPECT_EQ(status_of(refused.out), 401);
  EXPECT_EQ(status_of(fetch("/v0/ui/pools/stream", false).out), 401);
  EXPECT_EQ(body_of(fetch("/v0/ui/pools/p/events?max=1", true).out),
            "event: message\ndata: " + p.message_text(1) + "\n\n");
  // The answer is 403 with or without the key, whereas the data routes answer 401 when the key is
  // absent.
  for (bool with_key : {false, true}) {
    Outcome activity = fetch("/v0/ui/activity", with_key);
    EXPECT_EQ(status_of(activity.out), 403);
    EXPECT_EQ(body_of(activity.out),
              R"({"error":{"kind":"Permission","message":"pool activity requires local administration"}})");
  }
  // This test does not use the fixture, so it has to stop the server and check the exit code
  // itself.
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
