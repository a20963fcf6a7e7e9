// Remote pool references over HTTPS take the saved connection of their
// server: feed, fetch and follow work with no flags once a key is saved; a
// saved pin that does not match the server's certificate stops the
// request in the handshake; connections copied to another home, or a
// damaged file, are refused; and no secret reaches any output or file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/access.hpp"
#include "api/client.hpp"
#include "api/saved_connections.hpp"
#include "core/digest.hpp"
#include "core/pool.hpp"
#include "support/env_guard.hpp"
#include "support/json_lines.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::PoolTarget;
using core::hex_lower;

using api::LocalClient;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t newest_seq(const ServeEnv& env, const std::string& pool) {
  auto info = LocalClient(env.pools()).pool_info(PoolTarget::name(pool));
  if (!info) throw std::runtime_error(info.error().display());
  return info->newest.value_or(0);
}

// Every file under `dir`, as text.
std::string all_file_text(const fs::path& dir) {
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) text += read_text(e.path());
  }
  return text;
}

class SavedConnectionRemote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ServeEnv();
    key_text_ = new std::string(prepare_server_with_key(*env_));
    auto created = LocalClient(env_->pools()).create_pool(PoolTarget::name("alpha"), CreateOptions{1 << 20, {}});
    if (!created) throw std::runtime_error(created.error().display());
    server_ = new Server(*env_);
    if (!server_->ready()) throw std::runtime_error("server did not start");
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
    delete key_text_;
    delete env_;
  }

  // A home of this test's own, which the commands run here use too.
  void SetUp() override { use_home(home_a); }
  void use_home(const TempDir& home) {
    env.set("HOME", home.path().string());
    env.set("TARNWICK_ACCESS_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
  }

  static std::string destination() { return server_->https_url("/"); }
  static std::string pool_url() { return server_->https_url("/alpha"); }
  static api::AccessKey key() { return *api::parse_access_key(*key_text_); }
  static std::string secret_hex() { return hex_lower(key().secret); }

  void save(const api::AccessKey& k) {
    auto saved = api::save_saved_connection(destination(), k);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // The run, checked to have printed no secret.
  Outcome run(const std::vector<std::string>& args) {
    Outcome out = run_tarnwick(args);
    EXPECT_EQ(out.out.find(secret_hex()), std::string::npos);
    EXPECT_EQ(out.err.find(secret_hex()), std::string::npos);
    return out;
  }

  static ServeEnv* env_;
  static std::string* key_text_;
  static Server* server_;

  TempDir home_a;
  TempDir home_b;
  EnvGuard env;
};

ServeEnv* SavedConnectionRemote::env_ = nullptr;
std::string* SavedConnectionRemote::key_text_ = nullptr;
Server* SavedConnectionRemote::server_ = nullptr;

TEST_F(SavedConnectionRemote, FeedFetchAndFollowUseTheSavedConnection) {
  Outcome unsaved = run({"fetch", pool_url(), "1", "--format", "json"});
  EXPECT_EQ(unsaved.code, 6) << unsaved.err;
  EXPECT_NE(unsaved.err.find("no saved connection to " + destination()), std::string::npos) << unsaved.err;
  EXPECT_FALSE(fs::exists(home_a / ".config"));

  save(key());
  Outcome fed = run({"feed", pool_url(), "--data", "{\"n\":1}", "--tag", "saved", "--format", "json"});
  ASSERT_EQ(fed.code, 0) << fed.err;
  auto echoed = json_lines(fed.out);
  ASSERT_EQ(echoed.size(), 1u) << fed.out;
  const auto seq = echoed[0]["seq"].get<std::uint64_t>();
  EXPECT_EQ(newest_seq(*env_, "alpha"), seq);

  Outcome fetched = run({"fetch", pool_url(), std::to_string(seq), "--format", "json"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  auto message = json_lines(fetched.out);
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0]["data"], json({{"n", 1}}));

  Outcome followed = run({"follow", pool_url(), "--no-follow", "--tail", "1", "--tag", "saved", "--format", "json"});
  ASSERT_EQ(followed.code, 0) << followed.err;
  auto tail = json_lines(followed.out);
  ASSERT_EQ(tail.size(), 1u) << followed.out;
  EXPECT_EQ(tail[0]["seq"], seq);

  // The secret is in no file of the home in clear, the protected blob
  // being the only place it is kept.
  const std::string files = all_file_text(home_a.path());
  EXPECT_EQ(files.find(secret_hex()), std::string::npos);
  EXPECT_NE(files.find(destination()), std::string::npos);
}

TEST_F(SavedConnectionRemote, ASavedPinThatDiffersStopsTheRequestInTheHandshake) {
  api::AccessKey wrong = key();
  wrong.fingerprint.bytes[31] ^= 1;
  save(wrong);
  const std::uint64_t before = newest_seq(*env_, "alpha");
  Outcome fed = run({"feed", pool_url(), "--data", "{\"n\":2}", "--format", "json"});
  EXPECT_EQ(fed.code, 8) << fed.err;
  EXPECT_NE(fed.err.find("request failed"), std::string::npos) << fed.err;
  EXPECT_NE(fed.err.find("certificate"), std::string::npos) << fed.err;
  EXPECT_EQ(newest_seq(*env_, "alpha"), before);
}

TEST_F(SavedConnectionRemote, ConnectionsCopiedToAnotherHomeDoNotOpen) {
  save(key());
  const fs::path copied = home_b / ".config" / "tarnwick";
  fs::create_directories(copied);
  for (const fs::path& dir : {home_b / ".config", copied}) ::chmod(dir.c_str(), 0700);
  fs::copy_file(home_a / ".config" / "tarnwick" / "connections.json", copied / "connections.json");
  ::chmod((copied / "connections.json").c_str(), 0600);

  use_home(home_b);
  Outcome fetched = run({"fetch", pool_url(), "1", "--format", "json"});
  EXPECT_EQ(fetched.code, 6) << fetched.err;
  auto error = json::parse(fetched.err);
  EXPECT_EQ(error["error"]["kind"], "Permission");
  EXPECT_EQ(error["error"]["message"], "could not protect saved connection for this user");

  // Once this home has a key of its own, the copied entry still does not open.
  auto other = api::save_saved_connection("https://other.example/", key());
  ASSERT_TRUE(other) << other.error().display();
  fetched = run({"fetch", pool_url(), "1", "--format", "json"});
  EXPECT_EQ(fetched.code, 6) << fetched.err;
  EXPECT_NE(fetched.err.find("could not protect saved connection for this user"), std::string::npos);
}

TEST_F(SavedConnectionRemote, ADamagedConnectionsFileIsReported) {
  save(key());
  const fs::path file = home_a / ".config" / "tarnwick" / "connections.json";
  {
    std::ofstream(file, std::ios::trunc) << "{\"version\":1,\"connections\":";
  }
  Outcome fetched = run({"follow", pool_url(), "--no-follow", "--tail", "1", "--format", "json"});
  EXPECT_EQ(fetched.code, 7) << fetched.err;
  auto error = json::parse(fetched.err);
  EXPECT_EQ(error["error"]["kind"], "Corrupt");
  EXPECT_EQ(error["error"]["message"], "saved connection file is invalid");
  EXPECT_FALSE(error["error"]["causes"].empty());
}

TEST_F(SavedConnectionRemote, LoopbackHttpNeedsNoSavedConnection) {
  // A damaged store is not even read for the loopback listener.
  fs::create_directories(home_a / ".config" / "tarnwick");
  {
    std::ofstream(home_a / ".config" / "tarnwick" / "connections.json") << "damaged";
  }
  Outcome followed = run({"follow", server_->local_url("/alpha"), "--no-follow", "--tail", "1", "--format", "json"});
  EXPECT_EQ(followed.code, 0) << followed.err;
}

}  // namespace
}  // namespace tarnwick::testing
