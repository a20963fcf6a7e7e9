// How follow ends when something outside it does not: a writer stopped
// while it holds the pool's lock, Ctrl-C during a wait or a long filter, and
// a replay whose messages the ring overwrites while it waits for their time.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "api/message.hpp"
#include "core/pool.hpp"
#include "platform/clock.hpp"
#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

std::filesystem::path pool_path(const Pools& p, const std::string& name) {
  return std::filesystem::path(p.dir()) / (name + ".tarnwick");
}

// A writer stopped (SIGSTOP) while it holds the pool's writer lock; with
// `announce` its header already shows one more message, as for an append
// stopped just before it let go. Killed at scope end.
class StoppedWriter {
 public:
  StoppedWriter(const std::filesystem::path& path, bool announce) {
    pid_ = ::fork();
    if (pid_ == 0) {
      auto pool = open_pool_file(path);
      if (!pool) ::_exit(1);
      auto header = snapshot_header(*pool);
      if (!header) ::_exit(1);
      auto lock = lock_writer(*pool);
      if (!lock) ::_exit(1);
      if (announce) {
        header->newest_seq += 1;
        testing::poke_header(*pool, *header);
      }
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;
  ~StoppedWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Whether `proc` ends by itself within `limit`; it is killed otherwise.
bool ends_within(Proc& proc, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!proc.exited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits up to 20 s for `sign`, checked every few milliseconds.
bool eventually(const std::function<bool()>& sign) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sign()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Nanoseconds the process has run on a CPU, over all its threads.
std::uint64_t run_time_ns(pid_t pid) {
  std::uint64_t total = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Whether the process has a handler of its own for SIGINT.
bool catches_interrupt(pid_t pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1)) & 1;
  }
  return false;
}

// Whether the process waits in the kernel for a file lock.
bool waits_for_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string who = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

bool has_line(const std::string& out) { return out.find('\n') != std::string::npos; }

TEST(FollowEnds, TheTimeoutEndsAWaitForAStoppedWritersLock) {
  // Stopped before follow opens the pool, and while follow waits for more
  // after printing the message already there.
  for (bool while_following : {false, true}) {
    SCOPED_TRACE(while_following);
    Pools p;
    p.seed("t", numbered(1, 1));
    std::optional<StoppedWriter> writer;
    if (!while_following) writer.emplace(pool_path(p, "t"), false);
    Proc follower(p.args({"follow", "t", "--tail", "1", "--timeout", "1s", "--format", "json"}));
    if (while_following) {
      ASSERT_TRUE(follower.read_stdout_until(has_line));
      writer.emplace(pool_path(p, "t"), true);
    }
    ASSERT_TRUE(writer->stopped());
    ASSERT_TRUE(ends_within(follower, std::chrono::seconds(20)));
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 124) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), while_following ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(FollowEnds, CtrlCEndsTheRunWith130) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool stopped_writer;
    bool shows_message;
  } cases[] = {
      // Waiting for more after the message already there.
      {"idle", {}, false, true},
      // Deciding a filter that would run for minutes.
      {"filter", {"--where", "last(range(0; 1e10)) > 0"}, false, false},
      // Waiting, without a timeout, for the lock of a writer that is stopped.
      {"lock", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pools p;
    p.seed("t", numbered(1, 1));
    std::optional<StoppedWriter> writer;
    if (c.stopped_writer) {
      writer.emplace(pool_path(p, "t"), false);
      ASSERT_TRUE(writer->stopped());
    }
    std::vector<std::string> a{"follow", "t", "--tail", "1", "--format", "json"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Proc follower(p.args(a));
    const pid_t pid = follower.pid();
    if (c.name == "idle") {
      ASSERT_TRUE(follower.read_stdout_until(has_line));
    } else if (c.name == "filter") {
      // Once the handler is in place only the pool's opening is left before
      // the filter: this much more CPU time is the filter running.
      ASSERT_TRUE(eventually([&] { return catches_interrupt(pid); }));
      const std::uint64_t ready = run_time_ns(pid);
      ASSERT_TRUE(eventually([&] { return run_time_ns(pid) > ready + 300 * kMs; }));
    } else {
      ASSERT_TRUE(eventually([&] { return waits_for_lock(pid); }));
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(ends_within(follower, std::chrono::seconds(10)));
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), c.shows_message ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

void append_at(Pool& pool, int n, std::uint64_t time_ns) {
  PayloadEncoder encoder;
  ASSERT_TRUE(encoder.encode_text(std::span<const std::string>{}, "{\"n\":" + std::to_string(n) + "}"));
  ASSERT_TRUE(append_frame(pool, encoder.payload(), time_ns, Durability::Fast));
}

TEST(FollowEnds, AReplayReportsMessagesOverwrittenWhileItWaits) {
  Pools p;
  Pool pool = testing::make_ring_pool(pool_path(p, "t"), 8192);
  const std::uint64_t start = platform::message_clock_now_ns().value();
  append_at(pool, 1, start);
  for (int n = 2; n <= 5; ++n) append_at(pool, n, start + 1'500 * kMs);
  Proc reader(p.args({"follow", "t", "--tail", "5", "--replay", "1", "--format", "json"}));
  // The first message is shown at once; the reader then waits 1.5 s for the
  // time of the second, while a writer overwrites the whole ring.
  ASSERT_TRUE(reader.read_stdout_until(has_line));
  for (int n = 6; n <= 200; ++n) append_at(pool, n, start + 1'500 * kMs);
  ASSERT_GT(snapshot_header(pool).value().oldest_seq, 5u);
  Outcome r = reader.wait();
  EXPECT_EQ(r.code, 1) << r.err;
  // The second message may have been read before the writer got to it;
  // none after it was, so they are lost up to the end of the read.
  auto shown = json_lines(r.out);
  ASSERT_GE(shown.size(), 1u);
  ASSERT_LE(shown.size(), 2u) << r.out;
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i]["seq"], i + 1);
  auto notices = json_lines(r.err);
  ASSERT_EQ(notices.size(), 1u) << r.err;
  auto details = notices[0]["notice"]["details"];
  EXPECT_EQ(details["dropped_count"], 5 - shown.size());
  EXPECT_EQ(details["last_seen_seq"], shown.size());
  EXPECT_EQ(details["next_seen_seq"], 6);
}

}  // namespace
}  // namespace tarnwick::streamtest
