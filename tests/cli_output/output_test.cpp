/*
 * Checks what a command-line program writes: reports as JSON or YAML, text and notices on standard
 * output and error, binary Lite3 frames, and the words its options accept. Rendering and parsing
 * are compared directly. Tests that write to standard output run in a child process, because they
 * redirect, close or fill that stream, and because state such as the prefix already sent lasts for
 * the whole process. Inside a child, each failed step returns its own number, so the exit code
 * tells which check went wrong and zero means that all passed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/lite3_frames.hpp"
#include "cli/output.hpp"
#include "cli/output_notice.hpp"
#include "platform/process.hpp"
#include "support/child_capture.hpp"

namespace tarnwick::cli {
using core::CauseType;
using core::Error;
using core::ErrorKind;
using core::StdoutFailure;

using api::Lite3FrameHeader;

namespace {

using namespace kit;

using nlohmann::json;
using testing::run_in_child;
using testing::Sink;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ReportText, JsonIsCompactSortedAndEndsInOneLineFeed) {
  // The keys go in as b, then a, and come out sorted, because the JSON library's default object
  // keeps its keys in order.
  json v = json::object();
  v["b"] = 1;
  v["a"] = json::array({true, nullptr, 1.5, "x\ty"});
  EXPECT_EQ(render_report_text(v, OutputFormat::Json), "{\"a\":[true,null,1.5,\"x\\ty\"],\"b\":1}\n");
  // Formats without a report form of their own fall back to compact JSON.
  EXPECT_EQ(render_report_text(v, OutputFormat::Pretty), render_report_text(v, OutputFormat::Json));
  // Control characters below 0x20 are escaped, but 0x7f passes through as a raw byte. The YAML
  // writer differs and escapes it.
  EXPECT_EQ(render_report_text(json("\x01\x7f"), OutputFormat::Json), "\"\\u0001\x7f\"\n");
}

TEST(ReportText, YamlIsMarkedBlockDocument) {
  json v = {{"error", {{"kind", "NotFound"}, {"message", "not found"}}}};
  EXPECT_EQ(render_report_text(v, OutputFormat::Yaml),
            "---\nerror:\n  kind: NotFound\n  message: not found\n...\n");
  // Even an empty object or a bare null gets the start and end markers, so reports written one
  // after another stay separate documents.
  EXPECT_EQ(render_report_text(json::object(), OutputFormat::Yaml), "---\n{}\n...\n");
  EXPECT_EQ(render_report_text(json(nullptr), OutputFormat::Yaml), "---\nnull\n...\n");
}

TEST(Yaml, NestedContainersAndEmptyForms) {
  // In these brace lists, a list whose items are all pairs led by a string becomes an object, and
  // others become arrays. So the x and z list is an array inside an array, which prints as two
  // dashes on one line. The value 100.0 keeps its decimal point, so that it reads back as a float.
  json v = {{"list", {1, {{"a", 1}, {"b", {{"c", json::array()}}}}, {"x", "z"}, json::array()}},
            {"map", {{"k", json::object()}}},
            {"num", -3},
            {"f", 100.0}};
  EXPECT_EQ(yaml_text(v),
            "f: 100.0\n"
            "list:\n"
            "  - 1\n"
            "  - a: 1\n"
            "    b:\n"
            "      c: []\n"
            "  - - x\n"
            "    - z\n"
            "  - []\n"
            "map:\n"
            "  k: {}\n"
            "num: -3\n");
}

TEST(Yaml, StringsThatWouldReadBackAsSomethingElseAreQuoted) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first rows stay plain: a timestamp has colons, but no space follows them. Quotes are
  // needed for text that YAML would take as a boolean, null or number, for leading or trailing
  // spaces, for markers such as a dash or hash where they have meaning, and for control or
  // line-break characters. Position counts: a double quote inside the text stays plain, while a
  // leading single quote forces quoting. Likewise, a lone backslash needs no escape until the text
  // is quoted for another reason.
  const Case cases[] = {
      {"plain words", "plain words"},
      {"2026-02-02T23:45:00Z", "2026-02-02T23:45:00Z"},
      {"ünïcode", "ünïcode"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"y", "\"y\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-1.5e3", "\"-1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"- item", "\"- item\""},
      {"---", "\"---\""},
      {"...", "\"...\""},
      {"a: b", "\"a: b\""},
      {"a #c", "\"a #c\""},
      {"key:", "\"key:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"#x", "\"#x\""},
      {"*ref", "\"*ref\""},
      {"say \"hi\"", "say \"hi\""},
      {"'q'", "\"'q'\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"esc\x1b", "\"esc\\u001b\""},
      {"del\x7f", "\"del\\u007f\""},
      {"nel\xc2\x85", "\"nel\\u0085\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"back\\slash", "back\\slash"},
      {"{x}", "\"{x}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_text(json(c.in)), c.out + "\n") << c.in;
    // Keys follow the same rule.
    EXPECT_EQ(yaml_text(json{{c.in, 1}}), c.out + ": 1\n") << c.in;
  }
}

TEST(Yaml, VeryLongKeyUsesExplicitForm) {
  // YAML limits a key in the short form to 1024 characters, so one of 1500 must be introduced by a
  // question mark, with its value on the next line.
  std::string key(1500, 'k');
  EXPECT_EQ(yaml_text(json{{key, 1}}), "? " + key + "\n: 1\n");
}

TEST(StdoutWriter, WritesWholeTextAndReportsFailures) {
  auto ok = run_in_child([] { return write_stdout("hello\n") ? 0 : 1; });
  EXPECT_EQ(ok.out, "hello\n");
  EXPECT_EQ(ok.exit_code, 0);

  struct Case {
    Sink sink;
    bool closed;
    // The system error expected beneath the failure: a closed pipe gives EPIPE, while /dev/full
    // accepts the open and refuses each write with ENOSPC.
    int errno_code;
  };
  for (auto c : {Case{Sink::ClosedPipe, true, EPIPE}, Case{Sink::DevFull, false, ENOSPC}}) {
    auto r = run_in_child(
        [&] {
          // Must come before the write. Otherwise the closed pipe raises a signal that ends the
          // child, and no error is returned to inspect.
          platform::ignore_broken_pipe_signal();
          auto s = write_stdout("data\n");
          if (s) return 10;
          const Error& e = s.error();
          if (e.kind() != ErrorKind::Io || e.message() != "failed to write stdout") return 11;
          if (e.hint() != "Check the destination of stdout; completed appends remain stored.") return 12;
          const StdoutFailure* f = e.stdout_failure();
          // Tells a reader that went away from a destination that failed: true for the pipe row
          // and false for the full device.
          if (!f || f->closed() != c.closed) return 13;
          if (!f->io() || f->io()->code() != c.errno_code) return 14;
          // The system text, once: the failure shows it as its own.
          auto causes = e.cause_texts();
          if (causes != std::vector<std::string>{f->io()->display()}) return 15;
          return 0;
        },
        c.sink);
    EXPECT_EQ(r.exit_code, 0) << static_cast<int>(c.sink);
  }
}

TEST(StdoutWriter, ClosedPipeWithoutIgnoringTheSignalWouldKillTheProcess) {
  // Shows why the entry point must ignore the signal: without it the write
  // never returns.
  auto r = run_in_child([] { return write_stdout("x") ? 0 : 1; }, Sink::ClosedPipe);
  // The child did not exit by itself, so there is no exit code to report and the helper gives -1.
  EXPECT_EQ(r.exit_code, -1);
}

// Output held back by StdoutBuffering: it keeps its place before what goes
// to standard error when both share a destination, and a failure to write
// it out is reported by standard output's next writer, however it went out.
TEST(HeldStdout, KeepsItsPlaceBeforeStandardErrorAndItsWriteFailures) {
  auto merged = run_in_child([] {
    // Both streams now end in one capture, which makes their relative order visible.
    if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return 1;
    StdoutBuffering held;
    if (!write_stdout("one\n") || write_stdout_code("two\n") != 0) return 2;
    // Held text must go out before this line. If it stayed in the buffer, err would come ahead of
    // one and two.
    write_stderr("err\n");
    if (!write_stdout("three\n")) return 3;
    if (!emit_notice(Notice{"drop", "", "follow", "p", "m", json::object()}, ColorMode::Never, OutputFormat::Pretty)) return 4;
    // Nothing flushes explicitly after this write, yet the text is in the capture, so held output
    // is not lost when the child ends.
    return write_stdout("four\n") ? 0 : 5;
  });
  EXPECT_EQ(merged.exit_code, 0);
  EXPECT_EQ(merged.out, "one\ntwo\nerr\nthree\nnotice: m (pool: p)\nfour\n");

  // Each row returns true when the failure came back in the way that row expects. They differ in
  // who meets it first: a flush, a later write, or a write to standard error that cannot report it
  // itself.
  struct Case {
    std::string name;
    std::function<bool()> write_out;  // writes out what is held, somehow
  } cases[] = {
      {"flush", [] { return !flush_stdout(); }},
      {"flush code", [] { return flush_stdout_code() == ENOSPC; }},
      // Standard error cannot tell it: the next writer to standard output does.
      {"stderr, then flush", [] { write_stderr("e\n"); return !flush_stdout(); }},
      {"stderr, then write", [] { write_stderr("e\n"); return write_stdout_code("x\n") == ENOSPC; }},
      {"stderr, then lite3", [] { write_stderr("e\n"); return !write_lite3_stdout(1, 1, bytes("Z"), OutputFormat::Lite3Raw); }},
      // A notice after output that failed is not told.
      {"notice", [] { return !emit_notice(Notice{"drop", "", "follow", "p", "m", json::object()}, ColorMode::Never,
                                          OutputFormat::Json); }},
  };
  for (const Case& c : cases) {
    auto full = run_in_child(
        [&] {
          StdoutBuffering held;
          // Succeeds on a full device because the text is only held; the error appears when
          // something writes it out.
          if (!write_stdout("held\n")) return 1;
          if (!c.write_out()) return 2;
          // Reported once: the stream is left as it is.
          return flush_stdout() ? 0 : 3;
        },
        Sink::DevFull);
    EXPECT_EQ(full.exit_code, 0) << c.name;
    // The row name decides what is expected here, so names starting with stderr are part of the
    // test. The notice row expects nothing on standard error.
    EXPECT_EQ(full.err, c.name.starts_with("stderr") ? "e\n" : "") << c.name;
  }
}

TEST(Lite3Frames, HeaderIsTwentyBigEndianBytes) {
  Lite3FrameHeader h{1, 2, 3};
  auto b = h.encode();
  // Eight bytes of sequence number, eight of time and four of length, each with the most
  // significant byte first.
  const std::uint8_t want[20] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), std::vector<std::uint8_t>(want, want + 20));
  // The bytes of the sequence number all differ, so a swapped pair would show. The other two
  // values have their top bit set, which would expose a signed conversion.
  Lite3FrameHeader big{0x0102030405060708ull, 0xfffffffffffffffeull, 0x89abcdefu};
  auto back = Lite3FrameHeader::decode(big.encode());
  EXPECT_EQ(back.seq, big.seq);
  EXPECT_EQ(back.time_ns, big.time_ns);
  EXPECT_EQ(back.length, big.length);
}

TEST(Lite3Frames, WritersProduceExactBytesAndReportWriteFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto payload = bytes("abc");
  ASSERT_TRUE(write_stream_prefix(fds[1]));
  ASSERT_TRUE(write_lite3_frame(fds[1], 1, 2, payload));
  ASSERT_TRUE(write_lite3_raw(fds[1], payload));
  ::close(fds[1]);
  // The expected output is 4 + 20 + 3 + 3 = 30 bytes, so 64 leaves room to notice extra ones. It
  // fits in the pipe's buffer, so writing all of it before reading does not block.
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  ::close(fds[0]);
  // The header literals hold zero bytes, so their length of 20 is given explicitly; without it the
  // string would end at the first zero. The second abc is the raw write, which adds no header.
  EXPECT_EQ(got, std::string("TWK1") + std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02\0\0\0\x03", 20) +
                     "abc" + "abc");

  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto s = write_lite3_frame(full, 1, 2, payload);
  ::close(full);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  EXPECT_EQ(s.error().message(), "failed to write message output");
  // The outer message says what failed to be written, and the system error is kept beneath it as
  // the source.
  ASSERT_TRUE(s.error().source());
  EXPECT_EQ(s.error().source()->type(), CauseType::Io);
}

TEST(Lite3Frames, OversizedPayloadIsRefusedBeforeWriting) {
  // A span over a small buffer with a huge length is never read: the size
  // check comes first.
  static const std::uint8_t byte = 0;
  // One byte over the limit, the smallest size that must be refused.
  std::span<const std::uint8_t> huge(&byte, kLite3MaxPayload + 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (auto s : {write_lite3_frame(fds[1], 0, 0, huge), write_lite3_raw(fds[1], huge)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(s.error().message(), "Lite3 payload exceeds 256 MiB");
  }
  ::close(fds[1]);
  char c;
  // A result of zero means end of file, so neither call left a byte in the pipe. The write end has
  // to be closed first, or this read would wait forever.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(Lite3Stdout, PrefixIsWrittenOncePerProcess) {
  auto payload = bytes("P");
  // A new child has not sent the prefix yet, so the first call must send it and the second must
  // not.
  auto r = run_in_child([&] {
    if (!write_lite3_stdout(7, 8, payload, OutputFormat::Lite3)) return 1;
    if (!write_lite3_stdout(9, 10, payload, OutputFormat::Lite3)) return 2;
    return 0;
  });
  ASSERT_EQ(r.exit_code, 0);
  std::string frame1 = std::string("\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0\x08\0\0\0\x01", 20) + "P";
  // Numbers in the header come from the caller: 9 and 10 appear as 09 and 0a, and the length is
  // again 1.
  std::string frame2 = std::string("\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0\x0a\0\0\0\x01", 20) + "P";
  EXPECT_EQ(r.out, "TWK1" + frame1 + frame2);
}

TEST(Lite3Stdout, RawWritesNoPrefixAndDocumentsAreConcatenated) {
  auto r = run_in_child([] {
    auto a = bytes("AA"), b = bytes("B");
    // The raw form carries neither length nor separator, so the boundary between the two payloads
    // cannot be recovered from AAB.
    return write_lite3_stdout(1, 1, a, OutputFormat::Lite3Raw) && write_lite3_stdout(2, 2, b, OutputFormat::Lite3Raw)
               ? 0
               : 1;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "AAB");
}

TEST(Lite3Stdout, FailedPrefixIsTriedAgainOnTheNextFrame) {
  // The first frame goes to /dev/full; then standard output is pointed at
  // a pipe and the next frame must carry the prefix.
  auto r = run_in_child(
      [] {
        auto p = bytes("Z");
        auto first = write_lite3_stdout(1, 1, p, OutputFormat::Lite3);
        if (first) return 1;
        const Error& e = first.error();
        if (e.kind() != ErrorKind::Io || e.message() != "failed to write stdout") return 2;
        const StdoutFailure* f = e.stdout_failure();
        if (!f || f->closed()) return 3;
        // The writer's own error is the failure's source, whole.
        auto causes = e.cause_texts();
        // Two causes are expected: the frame writer's message, then the system text. Plain text
        // output has just the system text, since no second writer stands in between.
        if (causes.size() != 2 || causes[0] != "Io: failed to write message output" || causes[1] == causes[0])
          return 4;
        // Standard output now leads to the capture of standard error, which is why the frame is
        // looked for there. The prefix may be marked as sent only once it has been written, or
        // this output would start without it.
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 5;
        return write_lite3_stdout(2, 2, p, OutputFormat::Lite3) ? 0 : 6;
      },
      Sink::DevFull);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "TWK1" + std::string("\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x02\0\0\0\x01", 20) + "Z");
}

TEST(Lite3Stdout, ClosedPipeAndOversizeAreStdoutErrors) {
  auto r = run_in_child(
      [] {
        platform::ignore_broken_pipe_signal();
        auto p = bytes("Z");
        auto s = write_lite3_stdout(1, 1, p, OutputFormat::Lite3);
        if (s || !s.error().stdout_failure() || !s.error().stdout_failure()->closed()) return 1;
        static const std::uint8_t byte = 0;
        std::span<const std::uint8_t> huge(&byte, kLite3MaxPayload + 1);
        // The size check runs ahead of the write, so the closed pipe plays no part: the failure is
        // not marked closed. The frame writer's Usage error becomes the cause, while the outer
        // error is Io like other standard output failures.
        auto big = write_lite3_stdout(1, 1, huge, OutputFormat::Lite3Raw);
        if (big || big.error().kind() != ErrorKind::Io) return 2;
        auto causes = big.error().cause_texts();
        if (causes.empty() || causes[0] != "Usage: Lite3 payload exceeds 256 MiB") return 3;
        if (big.error().stdout_failure()->closed()) return 4;
        return 0;
      },
      Sink::ClosedPipe);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Values, WordsAndAcceptedListsInPositionOrder) {
  EXPECT_EQ(std::vector<std::string_view>(color_mode_values().begin(), color_mode_values().end()),
            (std::vector<std::string_view>{"auto", "always", "never"}));
  EXPECT_EQ(std::vector<std::string_view>(output_format_values().begin(), output_format_values().end()),
            (std::vector<std::string_view>{"pretty", "json", "yaml", "lite3", "lite3-raw"}));
  EXPECT_EQ(std::vector<std::string_view>(input_format_values().begin(), input_format_values().end()),
            (std::vector<std::string_view>{"auto", "json", "yaml", "lite3", "lite3-raw"}));
  EXPECT_EQ(std::vector<std::string_view>(completion_shell_values().begin(), completion_shell_values().end()),
            (std::vector<std::string_view>{"bash", "elvish", "fish", "powershell", "zsh"}));
  for (std::size_t i = 0; i < kOutputFormatWords.size(); ++i) {
    // The enum value must equal the word's index, so both have to be reordered together. For
    // example, yaml is at index 2 and must parse to the value 2, which is turned back into the
    // same word.
    auto f = parse_output_format(kOutputFormatWords[i]);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<std::size_t>(*f), i);
    EXPECT_EQ(word(*f), kOutputFormatWords[i]);
  }
  EXPECT_EQ(parse_color_mode("never"), ColorMode::Never);
  EXPECT_EQ(parse_input_format("lite3-raw"), InputFormat::Lite3Raw);
  EXPECT_EQ(parse_completion_shell("powershell"), CompletionShell::Powershell);
  EXPECT_EQ(word(CompletionShell::Zsh), "zsh");
  // Pins the enum to one byte of storage.
  EXPECT_EQ(sizeof(OutputFormat), 1u);
}

TEST(Values, MatchingIsExactAndCaseSensitive) {
  // The accepted words are taken letter for letter: no case folding, no trimming of the space
  // before json, no underscore for a hyphen, no aliases such as pwsh. An empty text gives no value
  // rather than a default.
  EXPECT_FALSE(parse_color_mode("ALWAYS"));
  EXPECT_FALSE(parse_output_format("JSON"));
  EXPECT_FALSE(parse_output_format("lite3_raw"));
  EXPECT_FALSE(parse_output_format(" json"));
  EXPECT_FALSE(parse_completion_shell("power-shell"));
  EXPECT_FALSE(parse_completion_shell("pwsh"));
  EXPECT_FALSE(parse_input_format(""));
}

}  // namespace
}  // namespace tarnwick::cli
