// How duplex ends when something outside it does not: a writer stopped
// while it holds the pool's lock, and Ctrl-C while it follows, while it waits
// for a lock, and while its send side waits for input on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "stream_commands/ends_support.hpp"

namespace tarnwick::streamtest {
namespace {

enum class Writer { None, BeforeStart, WhileFollowing };

// Pool "t" holding one message, and a writer stopped while it holds the
// pool's lock, as `when` asks: before duplex starts, or once duplex shows
// the message.
class WriterCase {
 public:
  explicit WriterCase(Writer when) : when_(when) {
    pools.seed("t", numbered(1, 1));
    if (when == Writer::BeforeStart) writer_.emplace(pool_path(pools, "t"), false);
  }
  // Called once `duplex` has started.
  void stop_writer(Proc& duplex) {
    if (when_ == Writer::WhileFollowing) {
      ASSERT_TRUE(duplex.read_stdout_until(has_line));
      writer_.emplace(pool_path(pools, "t"), true);
    }
    if (when_ != Writer::None) {
      ASSERT_TRUE(writer_->stopped());
    }
  }

  Pools pools;

 private:
  Writer when_;
  std::optional<StoppedWriter> writer_;
};

TEST(DuplexEnds, TheTimeoutEndsAWaitForAStoppedWritersLock) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    Writer writer;
  } cases[] = {
      // Both handles are opened before anything is followed.
      {"open", {}, Writer::BeforeStart},
      {"open with --create", {"--create"}, Writer::BeforeStart},
      {"while following", {}, Writer::WhileFollowing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterCase run(c.writer);
    std::vector<std::string> a{"duplex", "t", "--tail", "1", "--timeout", "1s", "--format", "json"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Proc duplex(run.pools.args(a), Io::stdin_from_test());
    ASSERT_NO_FATAL_FAILURE(run.stop_writer(duplex));
    ASSERT_TRUE(ends_within(duplex, std::chrono::seconds(20)));
    Outcome r = duplex.wait();
    EXPECT_EQ(r.code, 124) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), c.writer == Writer::WhileFollowing ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "");  // no timeout line, as at any timeout of duplex
  }
}

// A pseudo-terminal whose far side is a program's standard input.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) name_ = ::ptsname(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  const std::string& name() const { return name_; }
  bool type(const std::string& text) const {
    return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The modes of the terminal, as a program on it would find them.
  termios modes() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

 private:
  int master_ = -1;
  std::string name_;
};

TEST(DuplexEnds, CtrlCEndsTheRunWith130) {
  struct Case {
    std::string name;
    bool terminal;
    Writer writer;
    bool shows_message;
  } cases[] = {
      // Following, while the send side waits for piped input.
      {"idle", false, Writer::None, true},
      // The send side waits for the rest of a line typed on a terminal.
      {"terminal", true, Writer::None, true},
      // Opening, without a timeout, a pool whose writer is stopped.
      {"lock at open", false, Writer::BeforeStart, false},
      // Following, when the writer stops holding the lock: the receive side
      // waits for it on a thread of its own.
      {"lock while following", false, Writer::WhileFollowing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterCase run(c.writer);
    Terminal terminal;
    Io io = Io::stdin_from_test();
    std::vector<std::string> a{"duplex", "t", "--tail", "1", "--format", "json"};
    if (c.terminal) {
      ASSERT_FALSE(terminal.name().empty());
      io = Io{};
      io.stdin_file = terminal.name();
      a.insert(a.end(), {"--me", "alice", "--echo-self"});
    }
    const termios before = terminal.modes();
    Proc duplex(run.pools.args(a), io);
    const pid_t pid = duplex.pid();
    ASSERT_NO_FATAL_FAILURE(run.stop_writer(duplex));
    if (c.writer == Writer::None) {
      ASSERT_TRUE(duplex.read_stdout_until(has_line));
    }
    if (c.terminal) {
      // A whole line is stored and comes back; the next one is cut short.
      ASSERT_TRUE(terminal.type("hello\n"));
      ASSERT_TRUE(duplex.read_stdout_until([](const std::string& out) { return out.find("hello") != std::string::npos; }));
      ASSERT_TRUE(terminal.type("half a li"));
    }
    if (c.writer != Writer::None) {
      ASSERT_TRUE(eventually([&] { return waits_for_lock(pid); }));
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(ends_within(duplex, std::chrono::seconds(10)));
    Outcome r = duplex.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), (c.shows_message ? 1u : 0u) + (c.terminal ? 1u : 0u)) << r.out;
    EXPECT_EQ(r.err, "");
    if (c.writer != Writer::None) continue;
    // Nothing more was stored, and the terminal is as it was.
    EXPECT_EQ(run.pools.history("t").size(), c.terminal ? 2u : 1u);
    const termios after = terminal.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

}  // namespace
}  // namespace tarnwick::streamtest
