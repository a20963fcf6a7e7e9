// duplex against the built program: piped input stored without echo,
// messages of others received, its own suppressed, the timeout, the
// refusals, and a terminal chat between two sessions under tmux.
#include "support/program_path.hpp"
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cli/busy_retry.hpp"
#include "cli/cli.hpp"
#include "cli/shell_command.hpp"
#include "cli/stream.hpp"
#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

// Runs the duplex command of the built program on pools of the test's own and checks exit codes,
// output and what was stored. Piped cases give it a file as standard input. Live cases keep the
// process open and go on only once expected text has shown on its stdout, which fixes the order of
// the messages. Stored messages are read back with Pools::history and compared in order. Two tests
// also call the cli functions directly, and the last one drives two terminal sessions through a
// private tmux server, or is skipped without tmux.
std::vector<std::string> duplex_args(const std::string& pool, std::vector<std::string> extra) {
  std::vector<std::string> a{"duplex", pool, "--format", "json"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The `msg` (or `n`) of each message, in order.
std::vector<std::string> texts(const std::vector<nlohmann::json>& messages) {
  std::vector<std::string> out;
  // Data without `msg` is kept as compact JSON, so {"n":1} stands in the expected lists as just
  // that string.
  for (const auto& m : messages) out.push_back(m["data"].contains("msg") ? m["data"]["msg"].get<std::string>()
                                                                         : m["data"].dump());
  return out;
}

// Builds a condition for read_stdout_until. The text is captured by value, because the lambda
// lives on after the argument, often a temporary, is gone.
auto shows(const std::string& text) {
  return [text](const std::string& out) { return out.find(text) != std::string::npos; };
}

std::string chat(const std::string& from, const std::string& msg) {
  return nlohmann::json{{"data", {{"from", from}, {"msg", msg}}}}.dump();
}

TEST(Duplex, PipedInputIsStoredWithoutEcho) {
  Pools p;
  p.seed("t", "");
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> stored;
  } cases[] = {
      {"empty", "", {}},
      {"one json message", R"({"data":{"x":1}})" "\n", {R"({"x":1})"}},
      {"two json messages", R"({"data":{"x":2}} {"data":{"x":3}})", {R"({"x":2})", R"({"x":3})"}},
      {"marked yaml", "---\ndata:\n  y: 3\n...\n", {R"({"y":3})"}},
      // --me only hides received messages; what is sent is stored as given.
      {"with --me", chat("alice", "piped") + "\n", {"piped"}},
  };
  // Messages in the pool before the case at hand. All cases share one pool, so this goes 0, 0, 1,
  // 3, 4 as they start, and only what lies past it belongs to the case.
  std::size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(p.file("in"), c.input);
    // Without history, messages of earlier cases cannot turn up in the output. The --me case drops
    // the option and relies on the default, which is also 0.
    std::vector<std::string> extra{"--tail", "0"};
    if (c.name == "with --me") extra = {"--me", "alice"};
    Outcome r = p.tw(duplex_args("t", extra), p.file("in").string());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto messages = p.history("t");
    // Fatal, because `added` starts at `total`: with fewer messages than that the range would run
    // backwards.
    ASSERT_EQ(messages.size(), total + c.stored.size());
    std::vector<nlohmann::json> added(messages.begin() + static_cast<std::ptrdiff_t>(total), messages.end());
    EXPECT_EQ(texts(added), c.stored);
    for (const auto& m : added) EXPECT_EQ(m["meta"]["tags"], nlohmann::json::array());
    // Nothing is echoed; the receive side may have shown some of the new
    // messages, those not sent as "alice", before the input ended.
    auto shown = json_lines(r.out);
    if (c.name == "with --me") {
      EXPECT_TRUE(shown.empty());
    }
    // The run may end before the receive side has shown everything, so fewer messages are fine,
    // but they must be the first ones, in order and without gaps. Fatal, since the loop indexes
    // `added` with the same number.
    ASSERT_LE(shown.size(), added.size());
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], added[i]);
    total = messages.size();
  }
  // Input that is not a message ends the run with its error.
  write_text(p.file("in"), R"({"data":5})");
  Outcome bad = p.tw(duplex_args("t", {}), p.file("in").string());
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(nlohmann::json::parse(bad.err)["error"]["message"], "data must be object");
}

TEST(Duplex, ReceivesWhatOthersAppendAndHidesItsOwn) {
  for (bool echo_self : {false, true}) {
    SCOPED_TRACE(echo_self);
    Pools p;
    p.seed("t", chat("bob", "history") + "\n");
    std::vector<std::string> extra{"--me", "alice", "--tail", "1"};
    if (echo_self) extra.push_back("--echo-self");
    Proc duplex(p.args(duplex_args("t", extra)), Io::stdin_from_test());
    // History first: once it shows, the receive side is running.
    ASSERT_TRUE(duplex.read_stdout_until(shows("history")));
    // Written by another process under the same name. It is hidden all the same, because --me goes
    // by `from` and not by who appended the message.
    ASSERT_EQ(p.tw({"feed", "t", chat("alice", "from another alice")}).code, 0);
    ASSERT_EQ(p.tw({"feed", "t", chat("bob", "live")}).code, 0);
    // What duplex sends arrives back through the pool like anything else.
    duplex.write_stdin(chat("alice", "sent by me") + "\n" + R"({"data":{"n":1}})" + "\n");
    // This message has no `from`, so it shows with and without --echo-self. It was written after
    // "sent by me", so once it shows both are stored, and the next feed surely comes after them.
    ASSERT_TRUE(duplex.read_stdout_until(shows(R"({"n":1})")));
    ASSERT_EQ(p.tw({"feed", "t", chat("bob", "last")}).code, 0);
    ASSERT_TRUE(duplex.read_stdout_until(shows("last")));
    duplex.close_stdin();
    Outcome r = duplex.wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto shown = texts(json_lines(r.out));
    // Six messages are stored. Without --echo-self the two from alice drop out and four are shown.
    std::vector<std::string> expected = echo_self
        ? std::vector<std::string>{"history", "from another alice", "live", "sent by me", R"({"n":1})", "last"}
        : std::vector<std::string>{"history", "live", R"({"n":1})", "last"};
    EXPECT_EQ(shown, expected);
    // Everything sent was stored, in order, whoever it was hidden from.
    EXPECT_EQ(texts(p.history("t")), (std::vector<std::string>{"history", "from another alice", "live", "sent by me",
                                                              R"({"n":1})", "last"}));
  }
}

TEST(Duplex, TimeoutEndsTheRunWhileInputIsStillOpen) {
  Pools p;
  p.seed("t", numbered(1, 2));
  {
    Proc idle(p.args(duplex_args("t", {"--timeout", "300ms"})), Io::stdin_from_test());
    Outcome r = idle.wait();
    // A timeout has an exit code of its own, unlike the 0 of a run whose input came to its end.
    EXPECT_EQ(r.code, 124);
    // The pool holds two messages, but history is shown only on request.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no timeout line, unlike follow
  }
  {
    // History, framed Lite3 with the stream prefix once, then the timeout.
    Proc framed(p.args({"duplex", "t", "--tail", "2", "--timeout", "300ms", "--format", "lite3"}),
                Io::stdin_from_test());
    Outcome r = framed.wait();
    EXPECT_EQ(r.code, 124) << r.err;
    // The same two messages from follow give the expected bytes, so the framing need not be
    // spelled out here.
    EXPECT_EQ(r.out, p.tw({"follow", "t", "--tail", "2", "--no-follow", "--format", "lite3"}).out);
  }
}

TEST(Duplex, Refusals) {
  Pools p;
  p.seed("t", "");
  // The command in the two "not found" hints is put together from the parsed options, not copied
  // from the command line: duplex_args puts --format json first, while the hint ends with it and
  // has --create straight after the pool.
  const Refusal cases[] = {
      {{"t", "--timeout", "soon"}, "", ""},
      {{"t", "--since", "yesterday-ish"}, "", ""},
      {{"udp://127.0.0.1:9/t", "--create"}, "UDP duplex does not support --create", ""},
      {{"udp://127.0.0.1/t"}, "UDP URL needs an explicit port", ""},
      {{"http://127.0.0.1:9/t", "--create"}, "remote duplex does not support --create",
       "Create remote pools with server-side tooling, then rerun duplex."},
      {{"ftp://host/t", "--create"}, "pool ref must use http, https, or udp scheme", ""},
      {{"chat", "--me", "alice", "--tail", "5"}, "not found",
       "Pool is missing. Retry with exact command: tarnwick duplex chat --create --me alice --tail 5 --format json",
       3},
      {{"chat", "--timeout", "5s", "--since", "1h", "--echo-self"}, "not found",
       "Pool is missing. Retry with exact command: tarnwick duplex chat --create --timeout 5s --since 1h "
       "--echo-self --format json",
       3},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    expect_refusal(p.tw(duplex_args(c.args.front(), std::vector<std::string>(c.args.begin() + 1, c.args.end()))), c);
  }
  // Kept out of the table because duplex_args fixes the format to JSON. The error is text here, so
  // it is searched and not parsed.
  Outcome raw = p.tw({"duplex", "t", "--format", "lite3-raw"});
  EXPECT_EQ(raw.code, 2);
  EXPECT_NE(raw.err.find("duplex does not support --format lite3-raw"), std::string::npos) << raw.err;

  // Terminal input needs --me, checked before the pool is looked at.
  auto tty = run_attached(p.args({"duplex", "nowhere", "--format", "json"}), true, testing::Sink::Pipe);
  EXPECT_EQ(tty.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(tty.err)["error"]["message"], "TTY input requires --me for duplex") << tty.err;
  EXPECT_FALSE(std::filesystem::exists(p.dir() + "/nowhere.tarnwick"));
}

// Nothing was seeded, so the pool directory does not exist yet either. With no size given the file
// gets 1024 * 1024 bytes.
TEST(Duplex, CreateMakesTheDirectoryAndAOneMebibytePool) {
  Pools p;
  Outcome r = p.tw(duplex_args("fresh", {"--create"}));
  EXPECT_EQ(r.code, 0) << r.err;
  auto info = nlohmann::json::parse(p.tw({"pool", "info", "fresh", "--format", "json"}).out);
  EXPECT_EQ(info["file_size"], 1'048'576);
}

// Line ends go from the end of the line, however many there are, while spaces and tabs around the
// text stay. A line of white space alone, the wide and no-break spaces of Unicode included, makes
// no message.
TEST(Duplex, ChatLineMessage) {
  struct Case {
    std::string line;
    std::optional<std::string> msg;  // nothing: no message
  } cases[] = {
      {"hello\r\n", "hello"},
      {"  hi  \n", "  hi  "},
      {"a\r\r\n\n", "a"},
      {"no line end", "no line end"},
      {"tab\tinside\n", "tab\tinside"},
      {"say \"\\\"\n", "say \"\\\""},
      {" \t \n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"\u3000\u00a0\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string data;
    const bool made = cli::chat_line_message("alice", c.line, data);
    // Fatal, because the comparison below dereferences `c.msg`, which needs a value.
    ASSERT_EQ(made, c.msg.has_value());
    if (made) {
      EXPECT_EQ(nlohmann::json::parse(data), (nlohmann::json{{"from", "alice"}, {"msg", *c.msg}}));
    }
  }
}

TEST(Duplex, CommandLine) {
  auto parse = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"tarnwick", "duplex"});
    return cli::extract_cli(words);
  };
  auto full = parse({"chat", "--me", "alice", "-n", "3", "--timeout", "5s", "--create", "--echo-self"});
  ASSERT_TRUE(full) << full.error().text;
  auto d = std::get<cli::DuplexArgs>(full->command);
  EXPECT_EQ(d.pool, "chat");
  EXPECT_EQ(d.me, "alice");
  EXPECT_EQ(d.tail, 3u);
  EXPECT_EQ(d.timeout, "5s");
  EXPECT_TRUE(d.create);
  EXPECT_TRUE(d.echo_self);
  auto bare = parse({"chat"});
  ASSERT_TRUE(bare);
  auto b = std::get<cli::DuplexArgs>(bare->command);
  EXPECT_FALSE(b.me);
  EXPECT_EQ(b.tail, 0u);
  EXPECT_FALSE(b.create || b.echo_self);
  EXPECT_TRUE(parse({"chat", "--since", "5m"}));
  // Refused while parsing: -n together with --since, a tail that is not a number, and an option
  // given twice. As --since alone was accepted just above, it is the pair that is refused.
  for (auto words : {std::vector<std::string>{"chat", "-n", "5", "--since", "5m"},
                     std::vector<std::string>{"chat", "--tail", "x"}, std::vector<std::string>{"chat", "--me", "a", "--me", "b"}}) {
    EXPECT_FALSE(parse(words)) << words.back();
  }
  Outcome help = run({"duplex"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Send and follow from one command"), std::string::npos) << help.err;
}

// A private tmux server, killed when the test ends however it ends.
class Tmux {
 public:
  // The process id and a random number keep test runs side by side on servers of their own, away
  // from one the user may have running.
  Tmux() : socket_("tarnwick-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}())) {}
  // The server is asked for its socket path first, because after kill-server nobody could answer.
  // With an empty answer there is nothing to remove.
  ~Tmux() {
    std::string socket = run({"display-message", "-p", "#{socket_path}"}).out;
    run({"kill-server"});
    while (!socket.empty() && socket.back() == '\n') socket.pop_back();
    // The overload that takes an error code reports a failure without throwing, which a destructor
    // must not do.
    std::error_code ignored;
    if (!socket.empty()) std::filesystem::remove(socket, ignored);
  }
  // The empty configuration keeps the user's settings out. The tests rely on this: windows are
  // numbered from 0 only by tmux's default.
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    Proc p(args, Io::of_program("tmux"));
    return p.wait();
  }
  std::string screen(const std::string& target) const { return run({"capture-pane", "-p", "-t", target}).out; }
  // Polls the pane until it shows `text`.
  bool wait_for(const std::string& target, const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (screen(target).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // The name given to -L, not a path.
  std::string socket_;
};

bool tmux_installed() { return Proc({"-V"}, Io::of_program("tmux")).wait().code == 0; }

TEST(Duplex, TerminalChatBetweenTwoSessions) {
  if (!tmux_installed()) GTEST_SKIP() << "tmux not installed";
  Pools p;
  ASSERT_EQ(p.tw({"pool", "create", "chat"}).code, 0);
  Tmux tmux;
  // tmux hands the command to a shell as one string, so each argument is quoted by itself. With
  // --tail 10 a session that starts after the other has already sent a line still shows it.
  auto session = [&](const std::string& me) {
    std::string command;
    for (const std::string& a : p.args({"duplex", "chat", "--me", me, "--tail", "10"})) {
      command += " " + cli::shell_quote_arg(a);
    }
    return cli::shell_quote_arg(tarnwick::testing::program_path()) + command;
  };
  // At 160 columns the lines looked for below do not wrap. A wrapped line would come back from the
  // capture in two pieces and the search would miss it.
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "chat", "-x", "160", "-y", "40", session("alice")}).code, 0);
  // Keeps a window open after its program ends, so that its last output can still be read for the
  // failure message.
  ASSERT_EQ(tmux.run({"set-option", "-g", "remain-on-exit", "on"}).code, 0);
  ASSERT_EQ(tmux.run({"new-window", "-t", "chat", session("bob")}).code, 0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "chat:0", "hello from alice", "Enter"}).code, 0);
  ASSERT_EQ(tmux.run({"send-keys", "-t", "chat:1", "hi alice, bob here", "Enter"}).code, 0);
  EXPECT_TRUE(tmux.wait_for("chat:1", "hello from alice")) << tmux.screen("chat:1");
  EXPECT_TRUE(tmux.wait_for("chat:0", "hi alice, bob here")) << tmux.screen("chat:0");
  // Both lines were stored as chat messages, nothing else.
  auto stored = p.history("chat");
  ASSERT_EQ(stored.size(), 2u);
  // A set, because the two lines come from separate processes and may be stored in either order.
  std::set<nlohmann::json> data{stored[0]["data"], stored[1]["data"]};
  EXPECT_EQ(data, (std::set<nlohmann::json>{{{"from", "alice"}, {"msg", "hello from alice"}},
                                            {{"from", "bob"}, {"msg", "hi alice, bob here"}}}));
}

}  // namespace
}  // namespace tarnwick::streamtest
