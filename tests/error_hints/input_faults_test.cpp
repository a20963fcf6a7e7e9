// Input a pool refuses, run as a user meets it: bytes that are not a
// message are the input's fault on every way in (framed and raw Lite3 on
// standard input, a raw file, a server's pool, the HTTP Lite3 append), say
// where in the input they failed and leave the pool file as it was, while a
// damaged stored message is still the pool's; data nested past the codec's
// limit names the limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/lite3_frame.hpp"
#include "api/message.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_stored_message(const std::string& payload) { return bool(api::validate_message_payload_bytes(bytes_of(payload))); }

// A framed stream of one message per payload.
std::string framed(const std::vector<std::string>& payloads) {
  std::string out = "TWK1";
  for (const std::string& p : payloads) {
    const auto header = api::Lite3FrameHeader{7, 8, static_cast<std::uint32_t>(p.size())}.encode();
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    out += p;
  }
  return out;
}

std::string valid_payload() {
  auto doc = api::encode_message_payload(
      std::vector<std::string>{"t"},
      json{{"id", 5}, {"name", "widget"}, {"list", {1, 2.5, "x", nullptr}}, {"nested", {{"on", true}}}});
  if (!doc) throw std::runtime_error(doc.error().display());
  return std::string(reinterpret_cast<const char*>(doc->bytes().data()), doc->bytes().size());
}

struct Damaged {
  std::string name;
  std::string payload;  // no stored message
};

// Byte-flipped copies of a valid payload, truncations of it and random
// bytes, each kept only when it is no stored message (a flip inside a
// string leaves a valid one). Seeded: the same corpus every run.
std::vector<Damaged> damaged_corpus(const std::string& valid) {
  std::vector<Damaged> out;
  std::mt19937 rng(58);
  std::uniform_int_distribution<std::size_t> at(0, valid.size() - 1);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int tries = 0; out.size() < 16 && tries < 2000; ++tries) {
    std::string p = valid;
    const std::size_t i = at(rng);
    p[i] = static_cast<char>(p[i] ^ byte(rng));
    if (!is_stored_message(p)) out.push_back({"flip at " + std::to_string(i), p});
  }
  for (std::size_t n : {std::size_t{1}, std::size_t{95}, std::size_t{96}, valid.size() / 2, valid.size() - 1}) {
    std::string p = valid.substr(0, n);
    if (!is_stored_message(p)) out.push_back({"first " + std::to_string(n) + " bytes", p});
  }
  for (std::size_t n : {std::size_t{100}, std::size_t{4096}}) {
    std::string p(n, '\0');
    for (char& c : p) c = static_cast<char>(byte(rng));
    if (!is_stored_message(p)) out.push_back({std::to_string(n) + " random bytes", p});
  }
  return out;
}

class InputFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_tarnwick({"--dir", pools(), "pool", "create", "a"}).code, 0);
    server_ = std::make_unique<Server>(env_, loopback_serve_options());
    ASSERT_TRUE(server_->ready());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string pools() const { return env_.pools().string(); }
  fs::path pool_file() const { return env_.pools() / "a.tarnwick"; }

  // The program on this test's directory with `input` on standard input,
  // and the error object it wrote.
  std::pair<Outcome, json> run_with(std::vector<std::string> args, const std::string& input) {
    const fs::path in = scratch_ / "stdin";
    std::ofstream(in, std::ios::binary) << input;
    args.insert(args.begin(), {"--dir", pools()});
    args.insert(args.end(), {"--format", "json"});
    Io io;
    io.stdin_file = in.string();
    Outcome r = run_tarnwick(args, io);
    const json parsed = json::parse(r.err, nullptr, false);
    return {r, parsed.is_discarded() ? json::object() : parsed.value("error", json::object())};
  }

  // POST …/append_lite3 of `body`: the status and the error object.
  std::pair<int, json> post_lite3(const std::string& body) {
    const fs::path file = scratch_ / "body";
    std::ofstream(file, std::ios::binary) << body;
    Outcome r = curl({"-i", "-H", "Content-Type: application/x-tarnwick-lite3", "--data-binary", "@" + file.string(),
                      server_->local_url("/v0/pools/a/append_lite3")});
    const json parsed = json::parse(body_of(r.out), nullptr, false);
    return {status_of(r.out), parsed.is_discarded() ? json::object() : parsed.value("error", json::object())};
  }

  ServeEnv env_;
  TempDir scratch_;
  std::unique_ptr<Server> server_;
};

const char* kFramedHint =
    "Input message 1 (the Lite3 frame at byte 4) is not a valid message payload. Feed frames as `--format lite3` "
    "writes them, or name the input's format with -i.";
const char* kRawHint =
    "The lite3-raw input is not a valid message payload. Feed one payload as `fetch --format lite3-raw` writes it, "
    "or name the input's format with -i.";

TEST_F(InputFaults, InputThatIsNoMessageIsTheInputsFaultOnEveryWayInAndLeavesThePoolAsItWas) {
  const std::string valid = valid_payload();
  const std::vector<Damaged> corpus = damaged_corpus(valid);
  ASSERT_GE(corpus.size(), 20u);
  const std::string before = read_text(pool_file());
  const fs::path raw_file = scratch_ / "raw.lite3";
  const std::string remote = "http://" + server_->local() + "/a";

  struct Way {
    std::string name;
    std::function<std::pair<Outcome, json>(const std::string& payload)> run;
    const char* hint;
    bool framed;
  };
  const std::vector<Way> ways = {
      {"feed -i lite3", [&](const std::string& p) { return run_with({"feed", "a", "-i", "lite3"}, framed({p})); },
       kFramedHint, true},
      {"feed, recognised", [&](const std::string& p) { return run_with({"feed", "a"}, framed({p})); }, kFramedHint,
       true},
      {"feed -i lite3-raw", [&](const std::string& p) { return run_with({"feed", "a", "-i", "lite3-raw"}, p); },
       kRawHint, false},
      {"feed --file of one raw message",
       [&](const std::string& p) {
         std::ofstream(raw_file, std::ios::binary | std::ios::trunc) << p;
         return run_with({"feed", "a", "-i", "lite3-raw", "--file", raw_file.string()}, "");
       },
       kRawHint, false},
      {"feed to the server's pool",
       [&](const std::string& p) { return run_with({"feed", remote, "-i", "lite3-raw"}, p); }, kRawHint, false},
  };
  for (const Damaged& d : corpus) {
    SCOPED_TRACE(d.name);
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      auto [r, error] = way.run(d.payload);
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_EQ(error.value("kind", ""), "Usage") << r.err;
      EXPECT_EQ(error.value("hint", ""), way.hint) << r.err;
      if (way.framed) {
        EXPECT_EQ(error.value("offset", 0), 4) << r.err;
      } else {
        EXPECT_FALSE(error.contains("offset")) << r.err;
      }
      ASSERT_EQ(read_text(pool_file()), before) << "the pool file changed";
    }
    auto [status, error] = post_lite3(d.payload);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(error.value("kind", ""), "Usage") << error.dump();
    EXPECT_FALSE(error.value("message", "").empty()) << error.dump();
    ASSERT_EQ(read_text(pool_file()), before) << "the pool file changed by POST";
  }

  // A damaged second frame is named by its number and place; the first
  // message is stored.
  auto [second, error] = run_with({"feed", "a", "-i", "lite3"}, framed({valid, corpus.front().payload}));
  EXPECT_EQ(second.code, 2) << second.err;
  const std::size_t at = 4 + api::kLite3FrameHeaderSize + valid.size();
  EXPECT_EQ(error.value("offset", 0u), at);
  EXPECT_EQ(error.value("hint", ""), "Input message 2 (the Lite3 frame at byte " + std::to_string(at) +
                                         ") is not a valid message payload. Feed frames as `--format lite3` writes "
                                         "them, or name the input's format with -i.");
  Outcome stored = run_tarnwick({"--dir", pools(), "fetch", "a", "1", "--format", "lite3-raw"});
  ASSERT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.out, valid);

  // A message damaged in the pool itself is still the pool's fault.
  std::string file = read_text(pool_file());
  const std::size_t payload_at = file.find(valid);
  ASSERT_NE(payload_at, std::string::npos);
  file[payload_at] = '\x01';  // the root is no object
  std::ofstream(pool_file(), std::ios::binary | std::ios::trunc) << file;
  auto [fetched, fetch_error] = run_with({"fetch", "a", "1"}, "");
  EXPECT_EQ(fetched.code, 7) << fetched.err;
  EXPECT_EQ(fetch_error.value("kind", ""), "Corrupt");
  Outcome served = curl({"-i", server_->local_url("/v0/pools/a/messages/1")});
  EXPECT_EQ(status_of(served.out), 500);
  EXPECT_EQ(json::parse(body_of(served.out)).at("error").value("kind", ""), "Corrupt");
}

TEST_F(InputFaults, DataNestedPastTheLimitNamesTheLimitAndTheDepth) {
  // 32 arrays inside the data object: 33 levels, the data object counted.
  const std::string deep = std::string(32, '[') + std::string(32, ']');
  const std::string message = "failed to encode json as lite3: data nests 33 levels deep, past the limit of 31";
  const std::string hint =
      "Flatten the data to at most 31 levels of objects and arrays, counting the data object itself (a deeper part "
      "can be stored as a JSON string).";
  for (const auto& args : {std::vector<std::string>{"feed", "a"}, std::vector<std::string>{"feed", "a", "--data"}}) {
    SCOPED_TRACE(args.back());
    const std::string input = args.back() == "--data" ? R"({"a":)" + deep + "}" : R"({"data":{"a":)" + deep + "}}";
    auto [r, error] = run_with(args, input);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(error.value("message", ""), message) << r.err;
    EXPECT_EQ(error.value("hint", ""), hint) << r.err;
    EXPECT_FALSE(error.contains("causes")) << r.err;
  }
  Outcome served = curl({"-i", "-H", "Content-Type: application/json", "--data-binary", R"({"data":{"a":)" + deep + "}}",
                         server_->local_url("/v0/pools/a/append")});
  EXPECT_EQ(status_of(served.out), 400);
  EXPECT_EQ(json::parse(body_of(served.out)).at("error").value("message", ""), message);
  // Data 31 levels deep is stored.
  const Outcome fits = run_with({"feed", "a"}, R"({"data":{"a":)" + deep.substr(2, 60) + "}}").first;
  EXPECT_EQ(fits.code, 0) << fits.err;
}

}  // namespace
}  // namespace tarnwick::testing
