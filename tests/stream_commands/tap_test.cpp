// tap against the built program: what a wrapped command's life leaves in
// the pool, the exit code it hands on, passthrough, and the failures that
// kill the child.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "cli/cli.hpp"
#include "cli/tap.hpp"
#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

std::vector<std::string> tap_args(const std::string& pool, std::vector<std::string> options,
                                  const std::string& script) {
  std::vector<std::string> a{"tap", pool};
  a.insert(a.end(), options.begin(), options.end());
  a.insert(a.end(), {"--", "sh", "-c", script});
  return a;
}

// The line messages of one stream, in order.
std::vector<std::string> lines_of(const std::vector<nlohmann::json>& messages, const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m["data"]["kind"] == "line" && m["data"]["stream"] == stream) out.push_back(m["data"]["line"]);
  }
  return out;
}

std::uint64_t ring_size(const Pools& p, const std::string& pool) {
  return nlohmann::json::parse(p.tw({"pool", "info", pool, "--format", "json"}).out)["ring_size"].get<std::uint64_t>();
}

TEST(Tap, StoresStartEveryLineAndExitAndHandsOnTheCode) {
  const std::string script = "echo one; echo 'two  words' >&2; printf 'three\\r\\n'; echo four >&2; printf last; exit 3";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    Pools p;
    std::vector<std::string> options{"--create", "--tag", "build", "--tag", "ci"};
    if (quiet) options.push_back("-q");
    Outcome r = p.tw(tap_args("t", options, script));
    EXPECT_EQ(r.code, 3) << r.err;
    // Passthrough is byte for byte, and stderr holds nothing else off a terminal.
    EXPECT_EQ(r.out, quiet ? "" : "one\nthree\r\nlast");
    EXPECT_EQ(r.err, quiet ? "" : "two  words\nfour\n");

    auto messages = p.history("t");
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages.front()["data"],
              (nlohmann::json{{"cmd", {"sh", "-c", script}}, {"kind", "start"}}));
    EXPECT_EQ(messages.front()["meta"]["tags"], nlohmann::json::array({"lifecycle"}));
    EXPECT_EQ(lines_of(messages, "stdout"), (std::vector<std::string>{"one", "three", "last"}));
    EXPECT_EQ(lines_of(messages, "stderr"), (std::vector<std::string>{"two  words", "four"}));
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["meta"]["tags"], nlohmann::json::array({"build", "ci"}));
      EXPECT_EQ(messages[i]["data"].size(), 3u);
    }
    const auto& exit = messages.back();
    EXPECT_EQ(exit["meta"]["tags"], nlohmann::json::array({"lifecycle"}));
    EXPECT_EQ(exit["data"]["kind"], "exit");
    EXPECT_EQ(exit["data"]["code"], 3);
    EXPECT_TRUE(exit["data"]["elapsed_ms"].is_number_unsigned());
  }
}

TEST(Tap, ExitCodeOfTheChildIncludingDeathBySignal) {
  Pools p;
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"true", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome r = p.tw(tap_args("t", {"--create"}, c.script));
    EXPECT_EQ(r.code, c.code) << r.err;
    auto last = p.history("t").back()["data"];
    EXPECT_EQ(last["kind"], "exit");
    EXPECT_EQ(last["code"], c.code);
  }
}

// A signal sent to tap alone: passed on to the child, and tap ends the way
// the child does, with its exit message stored.
TEST(Tap, SignalsSentToTapReachTheChildWhoseEndIsStored) {
  Pools p;
  p.seed("t", "");
  struct Case {
    std::string trap;          // the child's handling, before it says it is ready
    std::vector<int> signals;  // sent in turn, each once the child has shown the one before
    int code;
  } cases[] = {
      {"", {SIGINT}, 128 + SIGINT},
      {"", {SIGTERM}, 128 + SIGTERM},
      {"", {SIGHUP}, 128 + SIGHUP},
      {"trap 'exit 7' INT;", {SIGINT}, 7},
      // Survives the first: tap keeps waiting, and relays the next one too.
      {"trap 'echo got-int' INT;", {SIGINT, SIGTERM}, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trap + std::to_string(c.signals.front()));
    const std::string script = c.trap + " echo ready $$; while :; do sleep 0.05; done";
    // Output until tap ends: a child left behind would hold the pipes.
    Io io;
    io.output_until_exit = true;
    Proc tap(p.args(tap_args("t", {}, script)), io);
    std::string child_pid;
    ASSERT_TRUE(tap.read_stdout_until([&](const std::string& out) {
      auto end = out.find('\n');
      if (end == std::string::npos) return false;
      child_pid = out.substr(6, end - 6);
      return true;
    }));
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0 && !tap.read_stdout_until([](const std::string& out) { return out.ends_with("got-int\n"); })) {
        ADD_FAILURE() << "the child did not show the signal before";
        ::kill(tap.pid(), SIGKILL);
        break;
      }
      EXPECT_EQ(::kill(tap.pid(), c.signals[i]), 0);
    }
    Outcome r = tap.wait();
    EXPECT_EQ(r.code, c.code) << r.err;
    // Reaped by tap before it ended.
    const pid_t child = static_cast<pid_t>(std::stol(child_pid));
    const bool left = ::kill(child, 0) == 0 || errno != ESRCH;
    EXPECT_FALSE(left);
    if (left) ::kill(child, SIGKILL);
    const auto last = p.history("t").back()["data"];
    EXPECT_EQ(last["kind"], "exit");
    EXPECT_EQ(last["code"], c.code);
  }
}

TEST(Tap, RefusalsStoreNothing) {
  Pools p;
  p.seed("t", "");
  const Refusal cases[] = {
      {{"tap", "t", "--create-size", "1M", "--", "true"}, "--create-size requires --create",
       "Add --create or remove --create-size."},
      {{"tap", "udp://127.0.0.1:9/t", "--"}, "this command does not support UDP pool refs",
       "Use udp://HOST:PORT/POOL with feed, follow, or duplex."},
      {{"tap", "http://127.0.0.1:9/t", "--"}, "tap accepts local pool refs only",
       "Use a local pool name/path (for example `tarnwick tap build -- ...`)."},
      {{"tap", "t"}, "tap requires a wrapped command after `--`", "Use `tarnwick tap <pool> -- <command...>`."},
      {{"tap", "t", "--"}, "tap requires a wrapped command after `--`", ""},
      {{"tap", "t", "--durability", "sometimes", "--", "true"}, "", ""},
      {{"tap", "missing", "--", "true"}, "not found",
       "Pool is missing. Re-run with --create (local refs only), e.g. tarnwick tap missing --create.", 3},
      {{"tap", "t", "--", "tarnwick-no-such-program", "x"}, "wrapped command not found: tarnwick-no-such-program",
       "Check PATH or use an absolute executable path."},
      {{"tap", "t", "--", "/dev/null"}, "failed to spawn wrapped command",
       "Check command arguments and executable permissions.", 8},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refusal(p.tw(c.args), c);
  }
  EXPECT_TRUE(p.history("t").empty());
  EXPECT_FALSE(std::filesystem::exists(p.dir() + "/missing.tarnwick"));
}

TEST(Tap, LineLongerThanTheRingKillsTheChildAndKeepsEarlierLines) {
  Pools p;
  p.seed("t", "", "64K");
  const std::uint64_t ring = ring_size(p, "t");
  struct Case {
    std::string pool;
    std::uint64_t length;
    std::string message;  // empty: any error but the length check
  } cases[] = {
      {"over", ring + 1, "captured line exceeds pool ring capacity (" + std::to_string(ring) + " bytes)"},
      // Passes the length check, but no message fits the whole ring.
      {"exact", ring, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    p.seed(c.pool, "", "64K");
    const std::string pid_file = p.file("child.pid").string();
    // The child stays alive after the long line until it is killed.
    const std::string script = "echo $$ > " + pid_file + "; echo before; head -c " + std::to_string(c.length) +
                               " /dev/zero | tr '\\0' a; echo; exec sleep 300";
    Outcome r = p.tw(tap_args(c.pool, {"-q"}, script));
    EXPECT_EQ(r.code, c.message.empty() ? r.code : 2) << r.err;
    EXPECT_NE(r.code, 0);
    auto err = nlohmann::json::parse(r.err)["error"];
    if (c.message.empty()) {
      EXPECT_NE(err["message"].get<std::string>().find("ring"), std::string::npos) << r.err;
      EXPECT_EQ(err["message"].get<std::string>().find("captured line"), std::string::npos);
    } else {
      EXPECT_EQ(err["message"], c.message);
      EXPECT_EQ(err["hint"],
                "Write shorter lines or capture into a larger pool; use --create-size when creating a new pool.");
    }
    // Killed and reaped before tap ended.
    const pid_t child = static_cast<pid_t>(std::stol(read_text(pid_file)));
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The start message and the line before stay; no exit message.
    auto messages = p.history(c.pool);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["data"]["kind"], "start");
    EXPECT_EQ(messages[1]["data"]["line"], "before");
  }
}

TEST(Tap, OutputThatIsNotUtf8FailsLikeAnUnstorableLine) {
  Pools p;
  Outcome r = p.tw(tap_args("t", {"--create", "-q"}, "echo fine; printf 'bad \\377\\n'; exec sleep 300"));
  EXPECT_EQ(r.code, 8) << r.err;
  auto err = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(err["message"], "wrapped command output is not valid UTF-8");
  // Not the disk-space hint every other I/O error gets.
  EXPECT_EQ(err["hint"],
            "Make the wrapped command write UTF-8 text, or convert its output first (for example with iconv, or "
            "base64 for binary data).");
  EXPECT_EQ(lines_of(p.history("t"), "stdout"), std::vector<std::string>{"fine"});
}

TEST(Tap, ClosedStandardOutputStopsPassthroughNotCapture) {
  Pools p;
  // The child writes on after the first passthrough write has failed.
  Outcome r = run(p.args(tap_args("t", {"--create", "--create-size", "4M"}, "seq 1 5000; echo done >&2")), "", true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "done\n");
  auto messages = p.history("t");
  auto out = lines_of(messages, "stdout");
  ASSERT_EQ(out.size(), 5000u);
  EXPECT_EQ(out.front(), "1");
  EXPECT_EQ(out.back(), "5000");
  EXPECT_EQ(lines_of(messages, "stderr"), std::vector<std::string>{"done"});
  EXPECT_EQ(messages.back()["data"]["code"], 0);
}

// Passthrough on a pipe is held back between reads, never while tap waits
// for the wrapped command's next line.
TEST(Tap, APipeReaderSeesEachLineWhileTapWaitsForTheNext) {
  Pools p;
  Proc tap(p.args(tap_args("t", {"--create"}, "while IFS= read -r l; do echo \"out $l\"; done")), Io::stdin_from_test());
  // Each line goes to the command only once the one before it is shown, so
  // nothing but tap's own flush can bring it out.
  for (int i = 1; i <= 3; ++i) {
    const std::string line = "out line-" + std::to_string(i) + "\n";
    tap.write_stdin("line-" + std::to_string(i) + "\n");
    ASSERT_TRUE(tap.read_stdout_until([&](const std::string& out) { return out.ends_with(line); }, std::chrono::seconds(10)))
        << tap.stdout_so_far();
  }
  tap.close_stdin();
  Outcome r = tap.wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "out line-1\nout line-2\nout line-3\n");
  EXPECT_EQ(lines_of(p.history("t"), "stdout"), (std::vector<std::string>{"out line-1", "out line-2", "out line-3"}));
}

// A full disk under standard output fails the run at the first line, as
// when each line was written alone: no line is stored after it and the
// child is killed (it would sleep on).
TEST(Tap, AFullDiskUnderStandardOutputFailsTheRunAtItsFirstLine) {
  Pools p;
  p.seed("t", "");
  Outcome r = run_redirected(p.args(tap_args("t", {}, "echo one; echo two; exec sleep 300")), "> /dev/full");
  EXPECT_EQ(r.code, 8) << r.err;
  auto err = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(err["message"], "failed to write passthrough output");
  EXPECT_EQ(err["causes"], nlohmann::json::array({"No space left on device (os error 28)"}));
  auto messages = p.history("t");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["kind"], "start");
}

TEST(Tap, BannerAndSummaryOnlyOnATerminal) {
  Pools p;
  p.seed("t", "");
  auto result = run_attached(p.args(tap_args("t", {}, "echo hi; echo oops >&2")), false, testing::Sink::Terminal);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "hi\n");
  EXPECT_TRUE(result.err.starts_with("tapping t <- sh -c \"echo hi; echo oops >&2\"\n")) << result.err;
  EXPECT_NE(result.err.find("oops\n"), std::string::npos);
  EXPECT_NE(result.err.find("tapped 2 lines ("), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("s) -> t exit 0\n")) << result.err;
}

TEST(Tap, ElapsedSecondsText) {
  struct Case {
    std::uint64_t ms;
    std::string text;
  } cases[] = {{0, "0.0s"}, {1234, "1.2s"}, {999, "1.0s"}, {60000, "60.0s"}, {86'400'000, "86400.0s"}};
  for (const Case& c : cases) EXPECT_EQ(cli::format_elapsed_seconds(c.ms), c.text) << c.ms;
}

TEST(Tap, CommandLine) {
  auto parse = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"tarnwick", "tap"});
    return cli::extract_cli(words);
  };
  auto tap_of = [&](std::vector<std::string> words) {
    auto cli = parse(std::move(words));
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
    return cli ? std::get<cli::TapArgs>(cli->command) : cli::TapArgs{};
  };
  auto wrapped = tap_of({"build", "-q", "--tag", "a", "--tag", "b", "--", "make", "-j4", "--quiet", "--", "x"});
  EXPECT_EQ(wrapped.pool, "build");
  EXPECT_EQ(wrapped.command, (std::vector<std::string>{"make", "-j4", "--quiet", "--", "x"}));
  EXPECT_EQ(wrapped.tag, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(wrapped.quiet);
  auto plain = tap_of({"build", "--create-size", "64M", "--", "cmd", "--quiet"});
  EXPECT_FALSE(plain.quiet);
  EXPECT_FALSE(plain.create);
  EXPECT_EQ(plain.create_size, "64M");
  EXPECT_EQ(plain.durability, "fast");
  EXPECT_TRUE(tap_of({"build", "--"}).command.empty());
  EXPECT_EQ(tap_of({"build", "--durability", "sometimes", "--", "cmd"}).durability, "sometimes");

  // Without "--" the wrapped command is an unexpected word; the usage line
  // of the error is the fixed one.
  auto bare = parse({"build", "make"});
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text.find("unexpected argument 'make' found"), std::string::npos) << bare.error().text;
  EXPECT_NE(bare.error().text.find("tarnwick tap [OPTIONS] <POOL> -- <COMMAND>..."), std::string::npos)
      << bare.error().text;

  Outcome help = run({"tap"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Capture command output into a local pool"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("tarnwick tap [OPTIONS] <POOL> -- <COMMAND>..."), std::string::npos) << help.err;
}

}  // namespace
}  // namespace tarnwick::streamtest
