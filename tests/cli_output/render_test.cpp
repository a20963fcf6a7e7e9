/*
 * Checks the exact text and bytes the command line produces for errors, messages and notices, in
 * plain, coloured, JSON, YAML and Lite3 forms. Functions that return or fill a string are compared
 * with literals in this process. Functions that write to a standard stream, or choose colour by
 * asking whether it is a terminal, go through run_in_child, which hands back the captured output
 * and exit code. Callbacks there report a failed step as a nonzero return value, and the parent
 * makes the assertions. Small builders such as sample_message, drop_notice and fake_encoder give
 * the tests fixed input, so the expected strings can be written out in full.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "cli/output_error.hpp"
#include "cli/output_message.hpp"
#include "cli/output_notice.hpp"
#include "support/child_capture.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorCause;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::StdoutFailure;
using core::escape_control_chars;
using core::fail;

namespace {

using nlohmann::json;
using testing::run_in_child;
using testing::Sink;

const std::string kEsc = "\x1b";
// Builds the expected form of one coloured span, with its own start code and its own reset:
// colored("31", "error:") is ESC, "[31m", "error:", ESC, "[0m". Tests join several spans, so text
// between two calls is expected to carry no colour.
std::string colored(std::string_view code, std::string_view text) {
  return kEsc + "[" + std::string(code) + "m" + std::string(text) + kEsc + "[0m";
}

// ---- errors -------------------------------------------------------------

TEST(ErrorText, BareKindIsOneLine) {
  // With no message set, the text form falls back to words for the kind. The next check shows that
  // a message set to "" does not trigger that fallback.
  EXPECT_EQ(render_error_text(Error(ErrorKind::NotFound), false, OutputFormat::Pretty), "error: not found\n");
  // An empty message is still a message.
  EXPECT_EQ(render_error_text(Error(ErrorKind::Busy).with_message(""), false, OutputFormat::Pretty), "error: \n");
}

// The error is built with every optional line filled in, and its source has a source of its own.
// Text output stops at the first cause, "Io: inner", while the JSON array below also lists the
// ENOSPC text beneath it.
TEST(ErrorText, AllLinesInOrderWithFirstCauseOnly) {
  Error inner = Error(ErrorKind::Io).with_message("inner").with_io_source(ENOSPC);
  Error e = Error(ErrorKind::Corrupt)
                .with_message("bad\nframe\x1b[2J")
                .with_hint("Run `tarnwick doctor p`.")
                .with_path("rel/p.tarnwick")
                .with_seq(7)
                .with_offset(4096)
                .with_error_source(std::move(inner));
  // Control characters in the message come out as visible escapes, so a newline in it cannot start
  // a false "hint:" or "path:" line and ESC[2J cannot clear the screen. The relative path gains
  // "./" here but stays "rel/p.tarnwick" in the JSON value.
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Pretty),
            "error: bad\\nframe\\u{1b}[2J\n"
            "hint: Run `tarnwick doctor p`.\n"
            "path: ./rel/p.tarnwick\n"
            "seq: 7\n"
            "offset: 4096\n"
            "caused by: Io: inner\n");
  // The Lite3 formats carry no text of their own and use the same lines.
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Lite3), render_error_text(e, false, OutputFormat::Pretty));
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Lite3Raw), render_error_text(e, false, OutputFormat::Pretty));

  // The expected JSON is parsed and dumped again, so both sides go through the same writer and its
  // key order. The ENOSPC text is taken from IoCause because the system's wording differs between
  // platforms.
  json v = error_json_value(e);
  EXPECT_EQ(v.dump(), json::parse(R"({"error":{"causes":["Io: inner",")" +
                                  IoCause(ENOSPC).display() +
                                  R"("],"hint":"Run `tarnwick doctor p`.","kind":"Corrupt","message":"bad\nframe\u001b[2J","offset":4096,"path":"rel/p.tarnwick","seq":7}})")
                          .dump());
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Json), v.dump() + "\n");
}

// The error label uses code 31 and the other labels 33. Each span ends right after the colon,
// which leaves the values in the terminal's own colour. A JSON source appears as its bare text
// "c", without the "Io: " style of prefix that a nested error gets.
TEST(ErrorText, ColourCodesOnLabelsOnly) {
  Error e = Error(ErrorKind::Usage).with_message("m").with_hint("h").with_seq(1).with_json_source("c");
  EXPECT_EQ(render_error_text(e, true, OutputFormat::Pretty),
            colored("31", "error:") + " m\n" + colored("33", "hint:") + " h\n" + colored("33", "seq:") + " 1\n" +
                colored("33", "caused by:") + " c\n");
}

// The message is quoted because ": " inside a plain YAML scalar would read as a key and value. The
// hint and kind have no such text and stay bare. "---" and "..." mark the document's start and
// end.
TEST(ErrorText, YamlDocument) {
  Error e = Error(ErrorKind::NotFound).with_message("pool not found: a").with_hint("Create it.");
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Yaml),
            "---\nerror:\n  hint: Create it.\n  kind: NotFound\n  message: \"pool not found: a\"\n...\n");
}

// A stdout failure is a wrapper around another cause, so listing both wrapper and content would
// print the same system text twice. The cause list must hold the wrapped text once.
TEST(ErrorText, StdoutFailureCauseTextAppearsOnce) {
  Error e = Error(ErrorKind::Io)
                .with_message("failed to write stdout")
                .with_stdout_failure_source(StdoutFailure(false, std::make_shared<IoCause>(ENOSPC)));
  auto causes = error_json_value(e)["error"]["causes"];
  EXPECT_EQ(causes, json::array({IoCause(ENOSPC).display()}));
  EXPECT_EQ(render_error_text(e, false, OutputFormat::Pretty),
            "error: failed to write stdout\ncaused by: " + IoCause(ENOSPC).display() + "\n");
  // A failure wrapping a whole error: that error, then its own cause.
  Error inner = Error(ErrorKind::Io).with_message("failed to write message output").with_io_source(ENOSPC);
  // Here the wrapped cause is a whole Error with an I/O source, which gives two different entries.
  // The wrapper still adds none of its own.
  Error outer = Error(ErrorKind::Io).with_stdout_failure_source(
      StdoutFailure(false, std::make_shared<ErrorCause>(std::move(inner))));
  EXPECT_EQ(error_json_value(outer)["error"]["causes"],
            json::array({"Io: failed to write message output", IoCause(ENOSPC).display()}));
}

// Paths below the current directory are shortened to a "./" form, and relative ones without a
// leading dot part gain "./". The current directory itself is shown in full, as are absolute paths
// elsewhere. A backslash is an ordinary file name character here, so "pools\a" stays one name.
TEST(ErrorPath, ShownRelativeToCurrentDirectory) {
  auto cwd = std::filesystem::current_path();
  struct Case {
    std::filesystem::path in;
    std::string shown;
  };
  const Case cases[] = {
      {"pools\\a", "./pools\\a"},
      {"./a", "./a"},
      {"../a", "../a"},
      {"a/b", "./a/b"},
      {cwd / "sub" / "f", "./sub/f"},
      {cwd, cwd.string()},
      {"/definitely/elsewhere", "/definitely/elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_error_path(c.in), c.shown) << c.in;
    // The JSON form always carries the path unchanged.
    EXPECT_EQ(error_json_value(Error(ErrorKind::Io).with_path(c.in))["error"]["path"], c.in.string());
  }
  // The helper adds "./" even to ".", giving "./.".
  EXPECT_EQ(display_relative_path("."), "./.");
}

TEST(EscapeControlChars, VisibleEscapes) {
  // The explicit length 3 keeps the NUL inside the string, since a plain literal would end at "a".
  EXPECT_EQ(escape_control_chars(std::string("a\0b", 3)), "a\\0b");
  EXPECT_EQ(escape_control_chars("\t\n\r\x1b\x7f\x01"), "\\t\\n\\r\\u{1b}\\u{7f}\\u{1}");
  // U+0085 and U+009F are control characters stored as two UTF-8 bytes, so the check must work on
  // code points, not single bytes. U+00A0 is the first code point after that range and passes
  // through unchanged.
  EXPECT_EQ(escape_control_chars("nel\xc2\x85 c1\xc2\x9f nbsp\xc2\xa0"), "nel\\u{85} c1\\u{9f} nbsp\xc2\xa0");
  // Quotes and backslashes are left alone, so this form is for reading only: a typed "\n" and an
  // escaped newline look the same and cannot be told apart again.
  EXPECT_EQ(escape_control_chars("quote\" back\\ é"), "quote\" back\\ é");
}

// Standard error is what decides colour in Auto mode. The terminal cases keep standard output on a
// pipe, so a check of the wrong stream would give plain text and fail. Always and Never override
// the terminal test, and JSON stays free of colour codes even with Always.
TEST(RenderError, ChoosesColourFromStandardError) {
  Error e(ErrorKind::NotFound);
  auto plain = run_in_child([&] { render_error(e, ColorMode::Auto, OutputFormat::Pretty); return 0; });
  EXPECT_EQ(plain.err, "error: not found\n");
  auto forced = run_in_child([&] { render_error(e, ColorMode::Always, OutputFormat::Pretty); return 0; });
  EXPECT_EQ(forced.err, colored("31", "error:") + " not found\n");
  auto tty = run_in_child([&] { render_error(e, ColorMode::Auto, OutputFormat::Pretty); return 0; }, Sink::Pipe,
                          Sink::Terminal);
  EXPECT_EQ(tty.err, colored("31", "error:") + " not found\n");
  auto never = run_in_child([&] { render_error(e, ColorMode::Never, OutputFormat::Pretty); return 0; }, Sink::Pipe,
                            Sink::Terminal);
  EXPECT_EQ(never.err, "error: not found\n");
  auto json_err = run_in_child([&] { render_error(e, ColorMode::Always, OutputFormat::Json); return 0; });
  EXPECT_EQ(json_err.err, "{\"error\":{\"kind\":\"NotFound\",\"message\":\"not found\"}}\n");
  EXPECT_EQ(json_err.out, "");
}

// The message is the first non-blank line with "error:" and outer spaces removed. The hint comes
// from the usage line: "tarnwick pool create [OPTIONS] <NAME>" yields the command words before the
// first bracket, giving `tarnwick pool create --help`. A usage line that does not start with
// tarnwick falls back to `tarnwick --help`. A bare "error:" gives an empty message, whereas wholly
// blank text gives "invalid arguments".
TEST(ParseError, MessageAndHintFromParserText) {
  struct Case {
    std::string text;
    std::string message;
    std::string hint;
  };
  const Case cases[] = {
      {"error: the following required arguments were not provided:\n  <POOL>\n\nUsage: tarnwick follow <POOL>\n",
       "the following required arguments were not provided:",
       "Provide a pool ref, for example: `tarnwick follow chat -n 1`."},
      {"error: unexpected argument '--bogus' found\r\n\r\nUsage: tarnwick pool create [OPTIONS] <NAME>\n",
       "unexpected argument '--bogus' found", "Try `tarnwick pool create --help`."},
      {"error: unrecognized subcommand 'x'\n\nUsage: tarnwick [OPTIONS] <COMMAND>\n",
       "unrecognized subcommand 'x'", "Try `tarnwick --help`."},
      // Missing argument, but follow's usage line shows no pool argument.
      {"error: the following required argument was not provided: x\nUsage: tarnwick follow <X>\n",
       "the following required argument was not provided: x", "Try `tarnwick follow --help`."},
      {"\n  plain first line  \nUsage: other thing\n", "plain first line", "Try `tarnwick --help`."},
      {"error:\n", "", "Try `tarnwick --help`."},
      {"  \n\n", "invalid arguments", "Try `tarnwick --help`."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error_message(c.text), c.message) << c.text;
    EXPECT_EQ(parse_error_hint(c.text), c.hint) << c.text;
  }
}

// ---- messages -----------------------------------------------------------

json sample_message() {
  // The empty tags and data are built with json::array() and json::object() because bare braces
  // would not fix their type, and the tests depend on seeing [] and {}.
  return json{{"seq", 1}, {"time", "2026-02-02T23:45:00Z"}, {"meta", {{"tags", json::array()}}}, {"data", json::object()}};
}

// Both forms must differ in colour codes alone. Keys come out in sorted order, not in the order
// sample_message lists them, and empty containers stay on one line. No newline follows the last
// brace, as write_colored_json leaves that to its caller.
TEST(PrettyMessage, PlainAndColouredShareTheLayout) {
  std::string plain;
  write_colored_json(sample_message(), 0, false, plain);
  EXPECT_EQ(plain,
            "{\n  \"data\": {},\n  \"meta\": {\n    \"tags\": []\n  },\n  \"seq\": 1,\n  \"time\": \"2026-02-02T23:45:00Z\"\n}");
  std::string c;
  write_colored_json(sample_message(), 0, true, c);
  // Code 36 marks keys, 32 strings, 33 numbers and 39 punctuation. An empty container is one span,
  // "{}", not two. Spaces and line breaks stay outside the spans.
  std::string want = colored("39", "{") + "\n  " + colored("36", "\"data\"") + colored("39", ":") + " " +
                     colored("39", "{}") + colored("39", ",") + "\n  " + colored("36", "\"meta\"") + colored("39", ":") +
                     " " + colored("39", "{") + "\n    " + colored("36", "\"tags\"") + colored("39", ":") + " " +
                     colored("39", "[]") + "\n  " + colored("39", "}") + colored("39", ",") + "\n  " +
                     colored("36", "\"seq\"") + colored("39", ":") + " " + colored("33", "1") + colored("39", ",") +
                     "\n  " + colored("36", "\"time\"") + colored("39", ":") + " " +
                     colored("32", "\"2026-02-02T23:45:00Z\"") + "\n" + colored("39", "}");
  EXPECT_EQ(c, want);
}

TEST(PrettyMessage, ScalarsNumbersAndNesting) {
  // The values cover an array inside an array, a whole-number float that must keep its ".0", and
  // the largest unsigned 64-bit integer, which would lose digits if it passed through a double.
  json v = {{"a", {1, {2.5, nullptr}, true}}, {"b", -7}, {"c", 100.0}, {"d", 18446744073709551615ull}};
  std::string plain;
  write_colored_json(v, 0, false, plain);
  // Without escapes of its own, the plain form is the JSON writer's pretty form.
  EXPECT_EQ(plain, v.dump(2));
  std::string c;
  // The function appends to its output string, so two calls in a row leave both scalars in c.
  write_colored_json(json(false), 0, true, c);
  write_colored_json(json(nullptr), 0, true, c);
  EXPECT_EQ(c, colored("35", "false") + colored("39", "null"));
}

TEST(PrettyMessage, TerminalControlsInDataAreEscaped) {
  json v = {{"k\x1b", "a\x1b[31m\x7f\xc2\x9b\x01\"\\\n"}};
  std::string out;
  write_colored_json(v, 0, false, out);
  EXPECT_EQ(out, "{\n  \"k\\u001b\": \"a\\u001b[31m\\u007f\\u009b\\u0001\\\"\\\\\\n\"\n}");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(json::parse(out), v);  // still JSON that reads back the same
}

TEST(EmitMessage, JsonYamlAndPrettyOnStandardOutput) {
  // Each return value names the call that failed, so a wrong exit code points at the format. JSON
  // and YAML are requested with ColorMode::Always to show that the colour setting does not reach
  // them.
  auto r = run_in_child([] {
    if (!emit_message(sample_message(), OutputFormat::Json, ColorMode::Always)) return 1;
    if (!emit_message(sample_message(), OutputFormat::Yaml, ColorMode::Always)) return 2;
    if (!emit_message_json_text(R"({"pre":"rendered"})")) return 3;
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"data\":{},\"meta\":{\"tags\":[]},\"seq\":1,\"time\":\"2026-02-02T23:45:00Z\"}\n"
            "---\ndata: {}\nmeta:\n  tags: []\nseq: 1\ntime: 2026-02-02T23:45:00Z\n...\n"
            "{\"pre\":\"rendered\"}\n");

  // Neither a pipe nor a regular file counts as a terminal, so Auto must stay plain on both. The
  // closing newline that write_colored_json does not write is present here.
  for (Sink sink : {Sink::Pipe, Sink::File}) {
    auto piped = run_in_child([] { return emit_message(sample_message(), OutputFormat::Pretty, ColorMode::Auto) ? 0 : 1; },
                              sink);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(piped.out.ends_with("}\n"));
  }
  auto tty = run_in_child([] { return emit_message(sample_message(), OutputFormat::Pretty, ColorMode::Auto) ? 0 : 1; },
                          Sink::Terminal);
  EXPECT_NE(tty.out.find(colored("36", "\"seq\"")), std::string::npos);
  auto never = run_in_child([] { return emit_message(sample_message(), OutputFormat::Pretty, ColorMode::Never) ? 0 : 1; },
                            Sink::Terminal);
  EXPECT_EQ(never.out.find('\x1b'), std::string::npos);
}

// Stands in for the real payload encoder with output that is easy to read: the number of tags
// followed by the data as JSON, so no tags and an empty object give "0{}". It refuses data that is
// not an object, which lets the refusal test check that an encoder's error reaches the caller with
// its kind and message intact.
MessagePayloadEncoder fake_encoder() {
  return [](const std::vector<std::string>& tags, const json& data) -> Result<std::vector<std::uint8_t>> {
    if (!data.is_object()) return fail(ErrorKind::Usage, "data must be object");
    std::string s = std::to_string(tags.size()) + data.dump();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
}

TEST(EmitMessage, Lite3FormatsRebuildTheFrame) {
  auto r = run_in_child([] {
    json m = sample_message();
    m["time"] = "1970-01-01T00:00:01.5Z";
    m["seq"] = 258;
    return emit_message(m, OutputFormat::Lite3, ColorMode::Never, fake_encoder()) ? 0 : 1;
  });
  ASSERT_EQ(r.exit_code, 0);
  // After the four-byte mark come three big-endian numbers: the sequence in eight bytes (258 is 01
  // 02), the time in nanoseconds in eight (1.5 s is 1500000000, or 59 68 2f 00), and the payload
  // length in four (3 for "0{}"). The explicit size 20 is needed because the literal contains NUL
  // bytes.
  EXPECT_EQ(r.out, "TWK1" + std::string("\0\0\0\0\0\0\x01\x02\0\0\0\0\x59\x68\x2f\x00\0\0\0\x03", 20) + "0{}");
}

// Every case starts from a valid message and spoils part of it. The one that spoils both meta and
// time fixes the order of checks, as the tags error must be the one reported. Output must be empty
// each time, so a reader of the stream never meets half a frame.
TEST(EmitMessage, Lite3RefusalsInOrderAndNothingWritten) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> cause;  // nothing: no cause; "" any cause
  };
  const Case cases[] = {
      {"no meta", [](json& m) { m.erase("meta"); }, ErrorKind::Internal, "invalid message tags", ""},
      {"tag not text", [](json& m) { m["meta"]["tags"] = {1}; }, ErrorKind::Internal, "invalid message tags", ""},
      {"bad tags win over bad time",
       [](json& m) {
         m["meta"] = 5;
         m["time"] = 3;
       },
       ErrorKind::Internal, "invalid message tags", ""},
      {"data not object", [](json& m) { m["data"] = 3; }, ErrorKind::Usage, "data must be object", std::nullopt},
      {"negative seq", [](json& m) { m["seq"] = -1; }, ErrorKind::Internal, "invalid message sequence", std::nullopt},
      {"fractional seq", [](json& m) { m["seq"] = 1.5; }, ErrorKind::Internal, "invalid message sequence",
       std::nullopt},
      {"missing seq", [](json& m) { m.erase("seq"); }, ErrorKind::Internal, "invalid message sequence", std::nullopt},
      {"numeric time", [](json& m) { m["time"] = 5; }, ErrorKind::Internal, "invalid message time", std::nullopt},
      {"text time", [](json& m) { m["time"] = "yesterday"; }, ErrorKind::Internal, "invalid message time", ""},
      {"before epoch", [](json& m) { m["time"] = "1969-12-31T23:59:59Z"; }, ErrorKind::Internal,
       "invalid message time", "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    // The exit code tells which expectation failed: 1 for a message that was accepted, 2 for a
    // wrong kind or message, 3 for an unexpected cause, 4 for a missing one and 5 for a cause with
    // other text.
    auto r = run_in_child([&] {
      json m = sample_message();
      c.change(m);
      auto s = emit_message(m, OutputFormat::Lite3, ColorMode::Never, fake_encoder());
      if (s) return 1;
      if (s.error().kind() != c.kind || s.error().message() != c.message) return 2;
      auto causes = s.error().cause_texts();
      if (!c.cause && !causes.empty()) return 3;
      if (c.cause && causes.empty()) return 4;
      if (c.cause && !c.cause->empty() && causes[0] != *c.cause) return 5;
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// ---- notices ------------------------------------------------------------

Notice drop_notice() {
  // The fields are filled in the order kind, time, command, pool, message and details, as the JSON
  // test below shows by name.
  return Notice{"drop", "2026-01-01T00:00:00Z", "follow", "chat", "skipped 3 messages",
                json{{"dropped", 3}}};
}

TEST(NoticeText, FormsByKindAndCommand) {
  EXPECT_EQ(notice_text_lines(drop_notice(), false),
            std::vector<std::string>{"notice: skipped 3 messages (pool: chat)\n"});
  EXPECT_EQ(notice_text_lines(drop_notice(), true),
            std::vector<std::string>{colored("33", "notice:") + " skipped 3 messages (pool: chat)\n"});
  // This feed notice leaves out the pool suffix that the drop notice carries. Its newline is shown
  // as "\n", which keeps the notice on one line.
  Notice feed{"other", "", "feed", "p", "one\nline", json::object()};
  EXPECT_EQ(notice_text_lines(feed, false), std::vector<std::string>{"notice: one\\nline\n"});
  // A udp-send message is split at line breaks instead. The first line carries the label and the
  // others stand bare. "\r\n" counts as one break, and controls within a line are still escaped.
  Notice udp{"udp-send", "", "feed", "udp://h:1/p", "first\r\nsecond\x1b\nthird", json::object()};
  EXPECT_EQ(notice_text_lines(udp, false),
            (std::vector<std::string>{"notice: first\n", "second\\u{1b}\n", "third\n"}));
  // With no text there are no lines at all, not a lone "notice:" label.
  udp.message.clear();
  EXPECT_TRUE(notice_text_lines(udp, false).empty());
  Notice evil{"drop", "", "follow", "p\x1b", "m", json::object()};
  // The pool name is escaped like the message, since it also ends up on the terminal.
  EXPECT_EQ(notice_text_lines(evil, false), std::vector<std::string>{"notice: m (pool: p\\u{1b})\n"});
}

TEST(NoticeJson, SixMembersAlwaysPresent) {
  // The time is an empty string and the details an empty object, yet both keys stay in the output,
  // so a reader can rely on their presence.
  Notice n{"drop", "", "follow", "chat", "m", json::object()};
  EXPECT_EQ(notice_to_json(n).dump(),
            R"({"notice":{"cmd":"follow","details":{},"kind":"drop","message":"m","pool":"chat","time":""}})");
  auto r = run_in_child([] {
    if (!emit_notice(drop_notice(), ColorMode::Always, OutputFormat::Json)) return 1;
    if (!emit_notice(drop_notice(), ColorMode::Never, OutputFormat::Lite3)) return 2;
    if (!emit_notice(drop_notice(), ColorMode::Never, OutputFormat::Yaml)) return 3;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // Notices go to standard error in every format tried here, which keeps them out of the message
  // stream on standard output. Lite3 has no notice form and gives the plain text line.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            R"({"notice":{"cmd":"follow","details":{"dropped":3},"kind":"drop","message":"skipped 3 messages","pool":"chat","time":"2026-01-01T00:00:00Z"}})"
            "\nnotice: skipped 3 messages (pool: chat)\n"
            "---\nnotice:\n  cmd: follow\n  details:\n    dropped: 3\n  kind: drop\n  message: skipped 3 messages\n"
            "  pool: chat\n  time: 2026-01-01T00:00:00Z\n...\n");
}

// The notice is meant for a person watching, so it is dropped when standard error goes to a pipe
// or file. The duration is repeated as given: "250ms" is not turned into seconds.
TEST(TimeoutNotice, OnlyOnATerminal) {
  EXPECT_EQ(timeout_notice_text("5s"), "No messages received (timed out after 5s).\n");
  for (Sink sink : {Sink::Pipe, Sink::File}) {
    auto r = run_in_child([] { print_timeout_notice("5s"); return 0; }, Sink::Pipe, sink);
    EXPECT_EQ(r.err, "");
  }
  auto tty = run_in_child([] { print_timeout_notice("250ms"); return 0; }, Sink::Pipe, Sink::Terminal);
  EXPECT_EQ(tty.err, "No messages received (timed out after 250ms).\n");
}

}  // namespace
}  // namespace tarnwick::cli
