/*
 * Checks how message input is recognised and read, from scripted sources and from a file on disk.
 * Input passes from a source through an InputReader into read_messages, which is given a format, a
 * sink that collects what arrives and a payload check. With Auto, leading whitespace is skipped
 * and the first bytes after it pick the format: an opening brace for JSON, three dashes for YAML,
 * TWK1 for framed Lite3. Unmarked YAML and raw Lite3 are read only when their format is named.
 * Reads may split the input anywhere, so a marker must be put together across refills.
 */
#include "fixtures.hpp"

namespace tarnwick::cli {
using core::ErrorKind;
using core::Status;

namespace {

using testing::bytewise;
using testing::Collected;
using testing::collecting;
using testing::message_of;
using testing::ScriptedSource;

// A payload check that passes everything, so short stand-alone bytes such as "\x06raw" count as
// messages and the tests depend on recognition and framing alone.
Status accept_all(std::span<const std::uint8_t>) { return {}; }

// Puts a 20-byte header before the payload: 16 bytes that are zero except for byte 7, then the
// payload size as four bytes, highest first. Only the lowest size byte is filled in, so the
// payload must be shorter than 256 bytes. For "\x06xy" the size bytes are 0, 0, 0, 3 and the frame
// is 23 bytes long.
std::string recognition_lite3_frame(std::string payload) {
  std::string out(16, '\0');
  out[7] = 1;
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<char>(payload.size()));
  return out + payload;
}

// `delivered` also counts on failure: in "json then yaml" one message reaches the sink before the
// error.
struct Case {
  const char* name;
  InputFormat format;
  std::string input;
  std::size_t delivered;
  const char* error;  // nullptr: success
};

TEST(InputFormats, AutoRecognitionAndExplicitFormats) {
  const std::vector<Case> cases = {
      {"empty", InputFormat::Auto, "", 0, nullptr},
      {"whitespace only", InputFormat::Auto, " \t\n\f\r", 0, nullptr},
      {"json after whitespace", InputFormat::Auto, "\n {\"data\":{}} {\"data\":{}}", 2, nullptr},
      {"json then yaml", InputFormat::Auto, "{\"data\":{}}\n---\na: 1\n...\n", 1, "JSON input requires message objects"},
      {"marked yaml", InputFormat::Auto, "\n---\na: 1\n...\n---\nb: 2\n...\n", 2, nullptr},
      {"framed lite3", InputFormat::Auto, "TWK1" + recognition_lite3_frame("\x06xy"), 1, nullptr},
      {"dash alone", InputFormat::Auto, "-", 0, "incomplete YAML document marker"},
      {"dash and one byte", InputFormat::Auto, "--", 0, "incomplete YAML document marker"},
      {"dash then other", InputFormat::Auto, "-x-more", 0, "unknown input format"},
      {"prefix start alone", InputFormat::Auto, "T", 0, "incomplete Lite3 stream prefix"},
      {"prefix cut short", InputFormat::Auto, "TWK", 0, "incomplete Lite3 stream prefix"},
      {"other prefix", InputFormat::Auto, "TWK2", 0, "unknown input format"},
      {"byte-order mark", InputFormat::Auto, "\xEF\xBB\xBF{}", 0, "unknown input format"},
      {"vertical tab", InputFormat::Auto, "\v{}", 0, "unknown input format"},
      {"unmarked yaml", InputFormat::Auto, "data: {}\n", 0, "unknown input format"},
      {"raw lite3", InputFormat::Auto, "\x06raw", 0, "unknown input format"},
      {"unmarked yaml explicit", InputFormat::Yaml, "data: {}\n", 1, nullptr},
      {"raw lite3 explicit", InputFormat::Lite3Raw, "\x06raw", 1, nullptr},
      {"framed lite3 explicit", InputFormat::Lite3, "TWK1" + recognition_lite3_frame("\x06xy"), 1, nullptr},
      {"json explicit refuses yaml", InputFormat::Json, "---\n", 0, "JSON input requires message objects"},
  };
  for (const auto& c : cases) {
    // Each input is read in one piece and again byte by byte, since the outcome must not depend on
    // how much a single read returns.
    for (bool one_byte_reads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_byte_reads ? " (bytewise)" : ""));
      ScriptedSource src(one_byte_reads ? bytewise(c.input) : std::vector<std::optional<std::string>>{c.input});
      InputReader in(src);
      Collected seen;
      auto r = read_messages(in, c.format, collecting(seen), accept_all);
      EXPECT_EQ(seen.total(), c.delivered);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
        EXPECT_EQ(message_of(r.error()), c.error);
        // Only input of no known format says what each format looks like.
        EXPECT_EQ(r.error().hint().has_value(), std::string_view(c.error) == "unknown input format");
      } else {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.delivered);
      }
    }
  }
}

TEST(InputFormats, YamlSeesTheStreamFromItsFirstMarker) {
  // The marker straddles two refills; the document must still read whole.
  ScriptedSource src({"  -", "-", "-\nk: v\n...\n"});
  InputReader in(src);
  Collected seen;
  auto r = read_messages(in, InputFormat::Auto, collecting(seen), accept_all);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seen.json, (std::vector<std::string>{R"({"k":"v"})"}));
}

TEST(InputFormats, ReadFailureWhileSkippingWhitespace) {
  // The first chunk is all whitespace, so the reader has to refill before it can pick a format,
  // and that refill is the one that fails.
  ScriptedSource src({"  \n", std::nullopt});
  InputReader in(src);
  Collected seen;
  auto r = read_messages(in, InputFormat::Auto, collecting(seen), accept_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(message_of(r.error()), "failed to read message input");
}

TEST(MessageInputSource, OpensFilesAndNamesTheMissingOne) {
  auto missing = open_message_input("/nonexistent/tarnwick-input");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(message_of(missing.error()), "failed to read message file");
  // The path travels in its own field of the error; the message text does not contain it.
  EXPECT_EQ(missing.error().path(), std::filesystem::path("/nonexistent/tarnwick-input"));
  EXPECT_FALSE(missing.error().hint());

  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir / "m.json").c_str(), "w");
    std::fputs("{\"data\":{}}", f);
    // Closing flushes the buffered text, which has to be on file before the input is opened below.
    std::fclose(f);
  }
  auto src = open_message_input((dir / "m.json").string());
  ASSERT_TRUE(src);
  InputReader in(**src);
  Collected seen;
  auto r = read_messages(in, InputFormat::Auto, collecting(seen), accept_all);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  std::filesystem::remove_all(dir);

  auto e = missing_message_input_error();
  EXPECT_EQ(e.kind(), ErrorKind::Usage);
  EXPECT_EQ(message_of(e), "missing message input");
  EXPECT_EQ(e.hint(), "Pipe messages to feed, use --file, or provide a message argument. Use --data to create a message.");
}

}  // namespace
}  // namespace tarnwick::cli
