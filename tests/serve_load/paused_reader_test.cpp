// Tails of the real server whose reader stops reading for 30 s, as a pager
// or a slow script does, while 20,000 messages of about 330 bytes are
// appended: far more than the kernel's buffers take in, and longer than
// both the time after which a keyless stream that waits for its client is
// cut (10 s) and a keep-alive ping's time to be answered (15 s and 10 s).
// A user's stream (a key on the HTTPS listener, anyone on the loopback one)
// waits for its reader and delivers every message in order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::PoolTarget;

namespace {

constexpr int kMessages = 20000;

struct PausedCase {
  const char* name;
  bool https;
  std::vector<std::string> curl;  // the protocol, and a key where needed
};

// The seqs of the message lines of a JSON-lines tail, in order; the first
// line that is not one in `other`.
std::vector<std::uint64_t> seqs_of(const std::filesystem::path& path, std::string& other) {
  std::vector<std::uint64_t> seqs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.rfind(",\"seq\":");
    std::uint64_t seq = 0;
    if (at == std::string::npos || std::from_chars(line.data() + at + 7, line.data() + line.size(), seq).ec != std::errc()) {
      if (other.empty()) other = line;
      continue;
    }
    seqs.push_back(seq);
  }
  return seqs;
}

TEST(PausedReader, AUsersTailWaitsThirtySecondsForItsReaderAndDeliversEveryMessageInOrder) {
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  api::LocalClient client(env.pools());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("paused"), CreateOptions{std::uint64_t{64} << 20, {}}));
  Server server(env, loopback_serve_options({"--max-tail-timeout-ms", "600000"}));
  ASSERT_TRUE(server.ready());
  const std::string bearer = "Authorization: Bearer " + access_secret_of(key);
  const std::vector<PausedCase> cases = {
      {"https_http2_keyed", true, {"--http2", "--cacert", server.cacert(), "-H", bearer}},
      {"https_http1_keyed", true, {"--http1.1", "--cacert", server.cacert(), "-H", bearer}},
      {"loopback_http2", false, {"--http2-prior-knowledge"}},
  };
  const std::string path = "/v0/pools/paused/tail?since_seq=1&max=" + std::to_string(kMessages) + "&timeout_ms=300000";
  TempDir out;
  std::vector<std::unique_ptr<Proc>> readers;
  for (const PausedCase& c : cases) {
    std::string command = "set -o pipefail; curl -q -sS -N --max-time 240";
    for (const std::string& arg : c.curl) command += " '" + arg + "'";
    command += " '" + (c.https ? server.https_url(path) : server.local_url(path)) + "'";
    // The reader's pause: what curl writes meanwhile waits in the pipe,
    // and curl waits for it.
    command += " | (sleep 30; cat) > '" + (out / c.name).string() + "'";
    Io io;
    io.program = "bash";
    readers.push_back(std::make_unique<Proc>(std::vector<std::string>{"-c", command}, io));
  }
  {
    auto pool = client.open_pool(PoolTarget::name("paused"));
    ASSERT_TRUE(pool);
    for (int i = 0; i < kMessages; ++i) {
      const nlohmann::json data{{"i", i}, {"f", std::string(300, 'f')}};
      ASSERT_TRUE(api::append_json_now(*pool, data, {}, Durability::Fast));
    }
  }
  for (std::size_t r = 0; r < cases.size(); ++r) {
    SCOPED_TRACE(cases[r].name);
    const Outcome done = readers[r]->wait();
    std::string other;
    const std::vector<std::uint64_t> seqs = seqs_of(out / cases[r].name, other);
    std::cout << cases[r].name << ": exit " << done.code << ", " << seqs.size() << " of " << kMessages
              << " messages\n";
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(other, "");
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kMessages));
    for (std::size_t k = 0; k < seqs.size(); ++k) {
      if (seqs[k] != k + 1) {
        ADD_FAILURE() << "position " << k << " holds seq " << seqs[k];
        break;
      }
    }
  }
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
