// tap against the built program: what a wrapped command's life leaves in
// the pool, the exit code it hands on, passthrough, and the failures that
// kill the child.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "cli/cli.hpp"
#include "cli/tap.hpp"
#include "core/ring_layout.hpp"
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

// Whatever the command prints, it runs to its end and every line is
// stored: bytes that are not UTF-8 as U+FFFD, a line the pool cannot hold
// cut to a quarter of the ring, each change named in data.altered. The cut
// line leaves room for what follows it, so the whole run is still in the
// pool when it ends.
TEST(Tap, StoresEveryLineWhateverItHoldsAndTheCommandRunsOn) {
  Pools p;
  p.seed("bin", "", "16K");
  const std::string done = p.file("done").string();
  const std::string script = "echo one; printf 'caf\\351\\n'; printf '\\351'; yes \"$(printf '\\303\\251')\" | "
                             "head -n 6000 | tr -d '\\n'; echo; echo after; touch " + done + "; exit 3";
  Outcome r = p.tw(tap_args("bin", {}, script));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(std::filesystem::exists(done));

  std::string long_line = "\xe9";
  for (int i = 0; i < 6000; ++i) long_line += "\xc3\xa9";
  // Passed through as written.
  EXPECT_EQ(r.out, "one\ncaf\xe9\n" + long_line + "\nafter\n");

  auto messages = p.history("bin");
  ASSERT_EQ(messages.size(), 6u);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]["seq"], i + 1);
  EXPECT_EQ(messages[1]["data"], (nlohmann::json{{"kind", "line"}, {"line", "one"}, {"stream", "stdout"}}));
  EXPECT_EQ(messages[2]["data"], (nlohmann::json{{"altered", {"invalid_utf8"}},
                                                 {"kind", "line"},
                                                 {"line", "caf\xef\xbf\xbd"},
                                                 {"stream", "stdout"}}));
  const nlohmann::json cut = messages[3]["data"];
  EXPECT_EQ(cut["altered"], nlohmann::json::array({"invalid_utf8", "truncated"}));
  const std::string text = cut["line"];
  EXPECT_EQ(text.substr(0, 3), "\xef\xbf\xbd");
  for (std::size_t i = 3; i < text.size(); i += 2) ASSERT_EQ(text.substr(i, 2), "\xc3\xa9") << i;
  EXPECT_EQ(messages[4]["data"]["line"], "after");
  EXPECT_EQ(messages[4]["data"].size(), 3u);
  EXPECT_EQ(messages[5]["data"]["kind"], "exit");
  EXPECT_EQ(messages[5]["data"]["code"], 3);

  // The cut line's frame is the largest that takes a quarter of the ring:
  // one character more would not.
  Outcome info = p.tw({"pool", "info", "bin", "--format", "json"});
  ASSERT_EQ(info.code, 0) << info.err;
  const std::uint64_t quarter = nlohmann::json::parse(info.out)["ring_size"].get<std::uint64_t>() / 4;
  Outcome raw = p.tw({"fetch", "bin", "4", "--format", "lite3-raw"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  EXPECT_LE(core::frame_length(raw.out.size()), quarter);
  EXPECT_GT(core::frame_length(raw.out.size() + 2), quarter);

  // One notice counts the lines changed.
  auto notice = nlohmann::json::parse(r.err)["notice"];
  EXPECT_EQ(notice["kind"], "tap-altered");
  EXPECT_EQ(notice["cmd"], "tap");
  EXPECT_EQ(notice["pool"], "bin");
  EXPECT_EQ(notice["details"], (nlohmann::json{{"invalid_utf8", 2}, {"lines", 2}, {"truncated", 1}}));
  EXPECT_EQ(notice["message"],
            "2 lines stored altered: 2 with bytes that are not UTF-8 replaced by U+FFFD, 1 cut to fit the pool (see "
            "data.altered).");
}

TEST(Tap, EachByteThatIsNotUtf8BecomesOneReplacementCharacter) {
  struct Case {
    std::string printed;  // printf format
    std::string line;
  } cases[] = {
      {"\\377\\r\\n", "\xef\xbf\xbd"},
      {"ab\\342\\202\\n", "ab\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut short
      {"\\300\\257 ok \\303\\251", "\xef\xbf\xbd\xef\xbf\xbd ok \xc3\xa9"},  // an overlong form, no line end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Pools p;
    Outcome r = p.tw(tap_args("t", {"--create", "-q", "--tag", "ci"}, "printf '" + c.printed + "' >&2; echo fine"));
    EXPECT_EQ(r.code, 0) << r.err;
    auto messages = p.history("t");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(lines_of(messages, "stderr"), std::vector<std::string>{c.line});
    for (const auto& m : messages) {
      if (m["data"]["kind"] != "line") continue;
      EXPECT_EQ(m["meta"]["tags"], nlohmann::json::array({"ci"}));
      EXPECT_EQ(m["data"].contains("altered"), m["data"]["stream"] == "stderr") << m;
    }
    EXPECT_EQ(nlohmann::json::parse(r.err)["notice"]["details"]["invalid_utf8"], 1);
  }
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
