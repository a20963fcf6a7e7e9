// The storage permits of the HTTPS listener under one client's many
// concurrent requests, driven with the real curl and the real `feed`: one
// connection holds at most its share, another writer's appends all go
// through, and a refused append is tried again, stored once, or given up
// with the cause named. The pool's writer lock, held by the test, keeps the
// refused side's jobs (and their permits) in flight for as long as needed.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "core/pool.hpp"
#include "platform/file.hpp"
#include "support/env_guard.hpp"
#include "support/json_lines.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kShareTaken =
    R"({"error":{"kind":"Busy","message":"server storage is busy with this connection's other requests"}})";

// Whether a process waits for a flock lock on the file with this inode.
bool lock_waiter_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
  return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the program sleeps (a retry's pause) rather than waiting for
// input or a reply.
bool sleeping(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string text;
  std::getline(std::ifstream(proc + "/wchan") >> std::ws, text);
  if (text.find("nanosleep") != std::string::npos) return true;
  // Where the kernel does not name the wait: the system call it is in
  // (nanosleep or clock_nanosleep on x86-64 and arm64).
  std::string call;
  std::ifstream(proc + "/syscall") >> call;
#if defined(__x86_64__)
  return call == "35" || call == "230";
#elif defined(__aarch64__)
  return call == "101" || call == "115";
#else
  return false;
#endif
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// A server with an access key, the pools `pools`, and a client's access
// home connected to its HTTPS listener with that key.
class KeyedServer {
 public:
  KeyedServer(std::vector<std::string> extra, std::vector<std::string> pools) : key_(prepare_server_with_key(env_)) {
    for (const std::string& name : pools) {
      auto created = LocalClient(env_.pools()).create_pool(PoolTarget::name(name), CreateOptions{8 << 20, {}});
      if (!created) throw std::runtime_error(created.error().display());
    }
    server_.emplace(env_, loopback_serve_options(std::move(extra)));
    if (!server_->ready()) throw std::runtime_error("server did not start");
    fs::create_directories(home_.path() / "access");
    ::chmod((home_.path() / "access").c_str(), 0700);
    guard_.set("TARNWICK_ACCESS_HOME", (home_.path() / "access").string());
    const fs::path key_file = home_ / "key.txt";
    std::ofstream(key_file) << key_ << "\n";
    Io io;
    io.stdin_file = key_file.string();
    Outcome connected = run_tarnwick({"access", "connect", server_->https_url(""), "--format", "json"}, io);
    if (connected.code != 0) throw std::runtime_error("access connect failed: " + connected.err);
  }
  ~KeyedServer() {
    if (server_) server_->stop();
  }

  std::string pool_url(const std::string& pool) const { return server_->https_url("/" + pool); }
  fs::path pool_file(const std::string& pool) const { return env_.pools() / (pool + ".tarnwick"); }
  const fs::path& scratch() const { return home_.path(); }
  // curl with the key on the HTTPS listener.
  std::vector<std::string> curl_args(std::vector<std::string> more) const {
    std::vector<std::string> args{"-q", "-sS", "--max-time", "120", "--cacert", server_->cacert(), "-H",
                                  "Authorization: Bearer " + access_secret_of(key_)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string append_url(const std::string& pool) const {
    return server_->https_url("/v0/pools/" + pool + "/append");
  }
  // The pool's messages, read from the file.
  std::vector<json> messages(const std::string& pool) const {
    Outcome read = run_tarnwick(
        {"--dir", env_.pools().string(), "follow", pool, "--tail", "100000", "--no-follow", "--format", "json"});
    EXPECT_EQ(read.code, 0) << read.err;
    return json_lines(read.out);
  }
  Server& server() { return *server_; }

 private:
  ServeEnv env_;
  std::string key_;
  std::optional<Server> server_;
  TempDir home_;
  EnvGuard guard_;
};

// The pool's writer lock, held by the test: a job that appends to the pool
// waits for it with its storage permit taken.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : file_(platform::open_file(file, O_RDONLY)) {
    if (!file_ || platform::lock_exclusive(file_->fd()) != 0) throw std::runtime_error("cannot lock " + file.string());
  }
  ~HeldLock() { release(); }
  void release() {
    if (file_ && held_) platform::unlock(file_->fd());
    held_ = false;
  }

 private:
  platform::SysResult<platform::File> file_;
  bool held_ = true;
};

TEST(StorageShare, OneConnectionsHundredFlushAppendsLeaveAnotherWritersAppendsTheirPermits) {
  KeyedServer s({}, {"flood", "p"});
  constexpr int kFlood = 100;
  constexpr std::size_t kShare = 16;  // a quarter of the default 64 permits
  constexpr int kFed = 300;

  // One HTTP/2 connection, 100 flush appends at once; while the test holds
  // the pool's lock, every one that got a permit keeps it.
  std::optional<Proc> flood;  // ends after the lock is released
  HeldLock lock(s.pool_file("flood"));
  const fs::path config = s.scratch() / "flood.curl";
  {
    std::ofstream out(config);
    for (int i = 0; i < kFlood; ++i)
      out << "url = \"" << s.append_url("flood") << "\"\noutput = \""
          << (s.scratch() / ("flood-" + std::to_string(i))).string() << "\"\n";
  }
  Io io;
  io.program = "curl";
  flood.emplace(s.curl_args({"--http2", "--parallel", "--parallel-max", std::to_string(kFlood), "-H",
                          "Content-Type: application/json", "--data-binary",
                          R"({"data":{"flood":true},"durability":"flush"})", "-w",
                          "%{stderr}status %{http_code} connects %{num_connects}\n", "-K", config.string()}),
                io);
  // A sign that the flood holds what it can: the refusals beyond the
  // listener's 64 permits have come back (and beyond its share, more).
  ASSERT_TRUE(flood->read_stderr_until([&](const std::string& err) { return count_of(err, "status 423") >= 36; }, 60s))
      << flood->stderr_so_far();

  // Another writer feeds several hundred messages meanwhile.
  const fs::path input = s.scratch() / "input.jsonl";
  {
    std::ofstream out(input);
    for (int n = 1; n <= kFed; ++n) out << json{{"data", {{"n", n}}}}.dump() << "\n";
  }
  Io fed_io;
  fed_io.stdin_file = input.string();
  Outcome fed = run_tarnwick({"feed", s.pool_url("p"), "--format", "json"}, fed_io);
  EXPECT_EQ(fed.code, 0) << fed.err;
  EXPECT_EQ(json_lines(fed.out).size(), static_cast<std::size_t>(kFed)) << fed.err;

  // Every message of the feed stored once, in order.
  std::vector<json> stored = s.messages("p");
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kFed));
  for (int n = 1; n <= kFed; ++n) EXPECT_EQ(stored[n - 1]["data"]["n"], n);

  // The flood's connection got its share and no more: the rest was
  // refused at once with the cause named, and is not stored.
  ASSERT_TRUE(flood->read_stderr_until(
      [&](const std::string& err) { return count_of(err, "status 423") >= kFlood - kShare; }, 60s))
      << flood->stderr_so_far();
  lock.release();
  Outcome flooded = flood->wait();
  EXPECT_EQ(flooded.code, 0) << flooded.err;
  EXPECT_EQ(count_of(flooded.err, "status 200"), kShare) << flooded.err;
  EXPECT_EQ(count_of(flooded.err, "status 423"), kFlood - kShare) << flooded.err;
  EXPECT_EQ(count_of(flooded.err, "connects 1"), 1u) << "one connection: " << flooded.err;
  std::size_t share_bodies = 0;
  for (int i = 0; i < kFlood; ++i)
    share_bodies += read_text(s.scratch() / ("flood-" + std::to_string(i))) == kShareTaken;
  EXPECT_EQ(share_bodies, kFlood - kShare);
  EXPECT_EQ(s.messages("flood").size(), kShare);
}

// With one storage permit, held by another connection's append that waits
// for its pool's lock, the feed's append is refused: tried again until the
// permit is free it is stored once; refused for longer than the backoff
// allows it ends the feed with the server's cause and the attempts made.
TEST(StorageShare, ARefusedAppendIsTriedAgainStoredOnceOrGivenUpWithItsCause) {
  KeyedServer s({"--max-tail-concurrency", "1"}, {"held", "p"});
  Proc feed({"feed", s.pool_url("p"), "--format", "json"}, Io::stdin_from_test());
  auto echoed = [&](std::size_t n) {
    return feed.read_stdout_until([&](const std::string& out) { return json_lines(out).size() >= n; }, 30s);
  };
  feed.write_stdin(R"({"data":{"n":1}})" "\n");
  ASSERT_TRUE(echoed(1)) << feed.stdout_so_far();

  // Another connection takes the listener's one storage permit.
  Io io;
  io.program = "curl";
  auto hold_permit = [&] {
    auto holder = std::make_unique<Proc>(
        s.curl_args({"-H", "Content-Type: application/json", "--data-binary", R"({"data":{"held":true}})",
                     s.append_url("held")}),
        io);
    EXPECT_TRUE(wait_for([&] { return lock_waiter_on(s.pool_file("held")); })) << "the append never waited";
    return holder;
  };
  {
    std::unique_ptr<Proc> holder;  // ends after the lock is released
    HeldLock lock(s.pool_file("held"));
    holder = hold_permit();
    feed.write_stdin(R"({"data":{"n":2}})" "\n");
    // The feed was refused and pauses before it tries again.
    ASSERT_TRUE(wait_for([&] { return sleeping(feed.pid()) || feed.exited(); })) << feed.stdout_so_far();
    ASSERT_FALSE(feed.exited()) << "the feed gave up at the first refusal";
    lock.release();
    EXPECT_EQ(holder->wait().code, 0);
  }
  ASSERT_TRUE(echoed(2)) << feed.stdout_so_far();

  {
    std::unique_ptr<Proc> holder;
    HeldLock lock(s.pool_file("held"));
    holder = hold_permit();
    feed.write_stdin(R"({"data":{"n":3}})" "\n");
    feed.close_stdin();
    Outcome done = feed.wait();
    EXPECT_EQ(done.code, 5) << done.err;
    const json error = json::parse(done.err, nullptr, false).value("error", json());
    EXPECT_EQ(error.value("kind", ""), "Busy") << done.err;
    EXPECT_EQ(error.value("message", ""), "server storage executor is saturated") << done.err;
    EXPECT_EQ(error.value("hint", ""),
              "The server's storage is busy with other requests; no writer holds the pool's lock. Retry with "
              "backoff. Retry attempts: 24 (waited 4810ms).")
        << done.err;
    lock.release();
    EXPECT_EQ(holder->wait().code, 0);
  }

  // Each message once: the refused attempts stored nothing.
  std::vector<json> stored = s.messages("p");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["data"]["n"], 1);
  EXPECT_EQ(stored[1]["data"]["n"], 2);
  EXPECT_EQ(s.messages("held").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::testing
