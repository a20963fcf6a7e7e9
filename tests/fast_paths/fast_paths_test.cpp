// Every way the program makes a message's bytes, checked against the plain
// one: the stored messages read back one by one with `fetch`. A corpus of
// fixed seeds crosses the limits of the faster ways (the append group's
// message count and byte limit, the 8 KiB input buffer, payloads at every
// alignment, nesting, floats of every digit count, escapes) and goes
// through the real program in every input and output format, to a pipe, a
// file and a terminal, and through the server's appends and tails.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "support/run_program.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Under the sanitizers every start of the program and every byte it
// handles costs many times more: the corpus leaves out its 2 MB message
// (the 300 KB one is past the group's byte limit too) and single messages
// are tried for fewer entries.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---------------------------------------------------------------------------
// The corpus.

struct Entry {
  std::string label;
  std::string text;       // one complete message object, as fed
  std::string canonical;  // when set: the data's compact text as every writer must print it
};

// The significant digits of the shortest decimal that reads back as `d`.
std::string shortest_digits(double d) {
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string digits;
  for (const char* p = buf; p != end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  return digits;
}

std::string random_text(std::mt19937_64& rng, std::size_t bytes) {
  static const std::vector<std::string> pieces = {"a", "b", "Z", "0", " ", "é", "€", "😀", "\\\"", "\\n", "\\u0001", "~"};
  std::string out;
  while (out.size() < bytes) out += pieces[rng() % pieces.size()];
  return out;
}

// A message whose whole text is exactly `bytes` long.
std::string message_of_size(std::size_t bytes, char fill) {
  const std::string head = R"({"data":{"s":")", tail = R"("}})";
  return head + std::string(bytes - head.size() - tail.size(), fill) + tail;
}

std::vector<Entry> make_corpus() {
  std::mt19937_64 rng(46);
  std::vector<Entry> c;
  c.push_back({"empty data", R"({"data":{}})", "{}"});
  c.push_back({"tags", R"({"meta":{"tags":["a","é","with space","q\"uote","tab\t",""]},"data":{"k":1}})", R"({"k":1})"});
  c.push_back({"seq and time given", R"({"seq":99,"time":"2001-02-03T04:05:06Z","meta":{"tags":[]},"data":{"x":1}})", ""});
  // Floats whose shortest text has 1 to 17 significant digits.
  for (int digits = 1; digits <= 17; ++digits) {
    for (;;) {
      std::string text = "0.";
      for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + (i == digits - 1 ? 1 + rng() % 9 : rng() % 10));
      if (text[2] == '0') continue;
      const double d = std::strtod(text.c_str(), nullptr);
      if (shortest_digits(d) != text.substr(2)) continue;
      const std::string data = R"({"f":)" + text + R"(,"neg":-)" + text + "}";
      c.push_back({"float of " + std::to_string(digits) + " digits", R"({"data":)" + data + "}", data});
      break;
    }
  }
  {
    const std::string data =
        R"({"a":100.0,"b":-0.0,"c":1e-05,"d":0.0001,"e":123456789012345.0,"f":1e+15,"g":5e-324,)"
        R"("h":1.7976931348623157e+308,"i":1.5e-07,"j":2.5e+21,"k":0.166366,"l":0.0,"m":0.1,"n":1e+100})";
    c.push_back({"float layouts", R"({"data":)" + data + "}", data});
  }
  c.push_back({"float spellings", R"({"data":{"a":1E2,"b":0.50,"c":1e-5,"d":12.340e1,"e":-0}})",
               R"({"a":100.0,"b":0.5,"c":1e-05,"d":123.4,"e":-0.0})"});
  {
    // Above the signed range an integer is stored as the nearest double.
    c.push_back({"integers",
                 R"({"data":{"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"umax":18446744073709551615,"zero":0}})",
                 R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"umax":1.8446744073709552e+19,"zero":0})"});
  }
  c.push_back({"strings",
               R"({"data":{"esc":"\ud83d\ude00","empty":"","s":"quote\" back\\ nl\n tab\t ctl\u0001\u001f del)"
               "\x7f"
               R"( é € 😀 \u2028 \/"}})",
               ""});
  c.push_back({"keys", R"({"data":{"":1,"a\"b":2,"tab\tkey":3,"é":4,"a":{"nested":[1,[2,[3]]]}}})", ""});
  c.push_back({"values", R"({"data":{"t":true,"f":false,"n":null,"arr":[],"obj":{},"mixed":[1,"x",null,true,1.5,{"k":[]}]}})",
               R"({"arr":[],"f":false,"mixed":[1,"x",null,true,1.5,{"k":[]}],"n":null,"obj":{},"t":true})"});
  {
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 30; ++i) deep += "]";
    c.push_back({"deep arrays", R"({"data":{"d":)" + deep + "}}", R"({"d":)" + deep + "}"});
    std::string objects = "1";
    for (int i = 0; i < 30; ++i) objects = R"({"k":)" + objects + "}";
    c.push_back({"deep objects", R"({"data":)" + objects + "}", objects});
  }
  c.push_back({"many members", [] {
                 std::string s = R"({"data":{)";
                 for (int i = 0; i < 300; ++i) s += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":" + std::to_string(i));
                 return s + "}}";
               }(),
               ""});
  // Payloads at every alignment.
  for (int i = 0; i < 16; ++i) {
    c.push_back({"alignment " + std::to_string(i), R"({"data":{"s":")" + std::string(i, 'x') + R"("}})", ""});
  }
  // More messages in a row than one group holds (128), with every separator.
  static const char* const separators[] = {"", " ", "\n", "\r\n", "\t\n\f"};
  for (int i = 0; i < 140; ++i) {
    c.push_back({"run " + std::to_string(i), std::string(separators[i % 5]) + R"({"data":{"n":)" + std::to_string(i) + "}}",
                 R"({"n":)" + std::to_string(i) + "}"});
  }
  // Texts at the edges of the input buffer.
  for (std::size_t n : {8191u, 8192u, 8193u, 16385u}) {
    c.push_back({"text of " + std::to_string(n) + " bytes", message_of_size(n, 'b'), ""});
  }
  // Groups that reach their byte limit, a message past it stored alone
  // between others, and a large one of any bytes.
  for (int i = 0; i < 5; ++i) {
    c.push_back({"70 KB " + std::to_string(i), R"({"meta":{"tags":["big"]},"data":{"s":")" + random_text(rng, 70000) + R"("}})", ""});
  }
  c.push_back({"300 KB alone", R"({"data":{"s":")" + random_text(rng, 300000) + R"(","t":[1,2.5,"x"]}})", ""});
  c.push_back({"after the large one", R"({"data":{"n":"after"}})", ""});
  if (!kSanitized) c.push_back({"2 MB", message_of_size(2000000, 'x'), ""});
  c.push_back({"last", R"({"data":{"n":"last"}})", ""});
  return c;
}

// ---------------------------------------------------------------------------
// Running the program.

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

enum class Out { Pipe, File, Terminal };

const char* sink_name(Out s) { return s == Out::Pipe ? "pipe" : s == Out::File ? "file" : "terminal"; }

struct Invocation {
  std::vector<std::string> args;
  Out sink = Out::Pipe;
  std::string stdin_text;  // written through a pipe when `stdin_pipe`
  bool stdin_pipe = false;
};

// Runs the program; standard output comes back whatever the sink was.
Outcome run(const Invocation& r, const fs::path& scratch) {
  Io io;
  std::vector<std::string> args = r.args;
  fs::path out_file;
  if (r.sink == Out::Terminal) io.stdout_terminal = true;
  if (r.sink == Out::File) {
    static std::atomic<int> counter{0};
    out_file = scratch / ("out-" + std::to_string(counter++));
    std::vector<std::string> a{"-c", "out=$0; exec \"$@\" > \"$out\"", out_file.string(), program_path()};
    a.insert(a.end(), args.begin(), args.end());
    args = a;
    io.program = "/bin/sh";
  }
  io.stdin_pipe = r.stdin_pipe;
  // One start at a time: a child started while another start has both ends
  // of its pipes open would keep the other's output open past its end.
  static std::mutex starting;
  std::unique_lock started(starting);
  Proc p(args, io);
  started.unlock();
  std::thread writer;
  if (r.stdin_pipe) {
    // Odd chunks, so that input arrives at every position of a message.
    writer = std::thread([&] {
      std::size_t at = 0, chunk = 1;
      while (at < r.stdin_text.size()) {
        const std::size_t n = std::min(chunk, r.stdin_text.size() - at);
        p.write_stdin(r.stdin_text.substr(at, n));
        at += n;
        chunk = chunk * 7 % 20011 + 1;
      }
      p.close_stdin();
    });
  }
  Outcome o = p.wait();
  if (writer.joinable()) writer.join();
  if (r.sink == Out::File) {
    o.out = file_text(out_file);
    fs::remove(out_file);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Comparing.

const std::regex& time_text() {
  static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  return re;
}

bool is_lite3(const std::string& format) { return format == "lite3"; }

// The frames of a framed stream (prefix first) with their times zeroed:
// another pool's copy of the same messages has other times.
std::string without_times(const std::string& text, const std::string& format) {
  if (!is_lite3(format)) return std::regex_replace(text, time_text(), "TIME");
  std::string out = text;
  std::size_t at = out.compare(0, 4, "TWK1") == 0 ? 4 : 0;
  while (at + 20 <= out.size()) {
    std::memset(out.data() + at + 8, 0, 8);
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(out[at + 16 + i]);
    at += 20 + len;
  }
  return out;
}

// Where two outputs first differ, for the failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  const auto m = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const std::size_t at = static_cast<std::size_t>(m.first - got.begin());
  auto near = [&](const std::string& s) {
    std::string shown;
    for (unsigned char c : s.substr(at > 40 ? at - 40 : 0, 100)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += hex;
      }
    }
    return shown;
  };
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + ")\n  got:  " + near(got) + "\n  want: " + near(want);
}

// The lines of a command's output, each with its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at + 1));
  }
  return lines;
}

std::uint64_t seq_of(const std::string& line) { return json::parse(line).at("seq").get<std::uint64_t>(); }

// The message lines of `follow --format json`, by their seq.
std::map<std::uint64_t, std::string> lines_by_seq(const std::string& text) {
  std::map<std::uint64_t, std::string> by_seq;
  for (std::string& line : lines_of(text)) {
    const std::uint64_t seq = seq_of(line);
    by_seq[seq] = std::move(line);
  }
  return by_seq;
}

// The entry whose message holds byte `at` of a concatenation of `parts`.
std::string entry_at(const std::vector<std::string>& parts, const std::vector<Entry>& corpus, std::size_t at) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    end += parts[i].size();
    if (at < end) return i < corpus.size() ? "entry " + std::to_string(i + 1) + " (" + corpus[i].label + ")" : "";
  }
  return "past the end";
}

// The formats a message is printed in, each with the sink it is fetched to.
struct Shape {
  std::string format;  // "pretty" on a terminal is the coloured form
  Out sink;
  std::string name() const { return format + "/" + sink_name(sink); }
};
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"json", Out::Pipe},     {"yaml", Out::Pipe},     {"pretty", Out::Pipe}, {"lite3", Out::Pipe},
      {"json", Out::Terminal}, {"yaml", Out::Terminal}, {"pretty", Out::Terminal}};
  return s;
}

const Shape& shape_named(const std::string& format, Out sink = Out::Pipe) {
  for (const Shape& s : shapes()) {
    if (s.format == format && s.sink == sink) return s;
  }
  throw std::runtime_error("no shape " + format);
}

class FastPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A program that fails early leaves the test writing to a closed pipe.
    ::signal(SIGPIPE, SIG_IGN);
    env_ = new ServeEnv();
    corpus_ = new std::vector<Entry>(make_corpus());
    fs::create_directories(env_->pools());
    for (const Entry& e : *corpus_) corpus_text_ += e.text + "\n";
    write_file(scratch() / "corpus.jsonl", corpus_text_);
    Outcome fed = tw({"feed", "ref", "--create", "--create-size", "32M", "-f", (scratch() / "corpus.jsonl").string()});
    ASSERT_EQ(fed.code, 0) << fed.err;
    fetched_ = new std::map<std::string, std::vector<std::string>>();
    fetch_all("ref", corpus_->size(), *fetched_);
    // The streams the plain path prints, to be fed back in.
    write_file(scratch() / "in.yaml", expected(shape_named("yaml"), all_seqs()));
    write_file(scratch() / "in.l3", expected(shape_named("lite3"), all_seqs()));
    write_file(scratch() / "in.json", expected(shape_named("json"), all_seqs()));
  }
  static void TearDownTestSuite() {
    delete fetched_;
    delete corpus_;
    delete env_;
  }

  static fs::path scratch() { return env_->pools().parent_path(); }
  static std::vector<std::string> with_dir(std::vector<std::string> a) {
    a.insert(a.begin(), {"--dir", env_->pools().string()});
    return a;
  }
  static Outcome tw(std::vector<std::string> a, Out sink = Out::Pipe) {
    Invocation r;
    r.args = with_dir(std::move(a));
    r.sink = sink;
    return run(r, scratch());
  }

  // `fetch` of every seq of `pool` in every shape, eight at a time.
  static void fetch_all(const std::string& pool, std::size_t count,
                        std::map<std::string, std::vector<std::string>>& into) {
    for (const Shape& s : shapes()) into[s.name()].assign(count, "");
    std::vector<std::pair<const Shape*, std::size_t>> jobs;
    for (const Shape& s : shapes()) {
      for (std::size_t i = 0; i < count; ++i) jobs.emplace_back(&s, i);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (std::size_t j; (j = next++) < jobs.size();) {
          const auto [shape, i] = jobs[j];
          Outcome o = tw({"--format", shape->format, "fetch", pool, std::to_string(i + 1)}, shape->sink);
          if (o.code != 0 || !o.err.empty()) failed = true;
          into[shape->name()][i] = std::move(o.out);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_FALSE(failed) << "fetch of " << pool << " failed";
  }

  // What a command printing `seqs` (1-based, in order) of ref in `shape`
  // prints: fetch's texts one after another, the Lite3 prefix once.
  static std::string expected(const Shape& shape, const std::vector<std::size_t>& seqs, std::vector<std::string>* parts = nullptr) {
    std::string out;
    for (std::size_t seq : seqs) {
      std::string one = fetched_->at(shape.name())[seq - 1];
      if (is_lite3(shape.format) && !out.empty()) one.erase(0, 4);
      if (parts) parts->push_back(one);
      out += one;
    }
    return out;
  }
  static std::vector<std::size_t> all_seqs() {
    std::vector<std::size_t> s(corpus_->size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = i + 1;
    return s;
  }

  // Same bytes (times masked where `mask`), or where they first differ and
  // in which entry.
  static void expect_same(const std::string& what, const Shape& shape, const std::string& got,
                          const std::vector<std::size_t>& seqs, bool mask) {
    std::vector<std::string> parts;
    std::string want = expected(shape, seqs, &parts);
    std::string g = got;
    if (mask) {
      g = without_times(got, shape.format);
      want = without_times(want, shape.format);
      for (auto& p : parts) p = without_times(p, shape.format);
    }
    if (g == want) return;
    const std::size_t at =
        static_cast<std::size_t>(std::mismatch(g.begin(), g.end(), want.begin(), want.end()).first - g.begin());
    ADD_FAILURE() << what << " in " << shape.name() << ": " << entry_at(parts, *corpus_, at) << ", "
                  << first_difference(g, want);
  }

  static ServeEnv* env_;
  static std::vector<Entry>* corpus_;
  static std::string corpus_text_;
  static std::map<std::string, std::vector<std::string>>* fetched_;
};

ServeEnv* FastPaths::env_ = nullptr;
std::vector<Entry>* FastPaths::corpus_ = nullptr;
std::string FastPaths::corpus_text_;
std::map<std::string, std::vector<std::string>>* FastPaths::fetched_ = nullptr;

// The stored messages are the corpus, and every float is printed as its
// shortest decimal by every writer of a message.
TEST_F(FastPaths, StoredMessagesAreTheCorpusWithShortestFloats) {
  const auto& lines = fetched_->at("json/pipe");
  for (std::size_t i = 0; i < corpus_->size(); ++i) {
    const Entry& e = (*corpus_)[i];
    SCOPED_TRACE(e.label);
    const json fed = json::parse(e.text.substr(e.text.find('{')));
    const json stored = json::parse(lines[i]);
    EXPECT_TRUE(stored.at("data") == fed.at("data"));
    EXPECT_EQ(stored.at("meta").at("tags"), fed.contains("meta") ? fed["meta"]["tags"] : json::array());
    EXPECT_EQ(stored.at("seq"), i + 1);
    if (!e.canonical.empty()) {
      EXPECT_TRUE(lines[i].starts_with(R"({"data":)" + e.canonical + R"(,"meta":)")) << lines[i];
      for (const Shape& s : shapes()) {
        if (is_lite3(s.format)) continue;
        const std::string& text = fetched_->at(s.name())[i];
        for (const char* f : {"0.166366", "1e-05", "5e-324", "1.7976931348623157e+308", "2.5e+21"}) {
          if (e.canonical.find(f) != std::string::npos) {
            EXPECT_NE(text.find(f), std::string::npos) << s.name() << ": " << text;
          }
        }
      }
    }
  }
}

// feed echoes each message exactly as fetch prints it, whatever the input
// format, its source and the output's format and sink.
TEST_F(FastPaths, FeedEchoesWhatFetchPrints) {
  const std::string yaml_input = file_text(scratch() / "in.yaml");
  const std::string lite3_input = file_text(scratch() / "in.l3");
  const std::string json_input = file_text(scratch() / "in.json");
  const std::string corpus_file = (scratch() / "corpus.jsonl").string();

  struct Case {
    std::string input;        // "corpus", "json", "yaml" or "lite3"
    bool from_pipe;
    std::vector<std::string> options;  // input options
    std::string format;       // empty: the default of the sink
    Out sink;
  };
  const std::vector<Case> cases = {
      {"corpus", false, {}, "json", Out::Pipe},
      {"corpus", true, {}, "json", Out::Terminal},
      {"corpus", false, {}, "", Out::Terminal},
      {"corpus", false, {}, "yaml", Out::Pipe},
      {"corpus", false, {}, "yaml", Out::File},
      {"corpus", false, {}, "pretty", Out::Pipe},
      {"corpus", false, {}, "lite3", Out::File},
      {"corpus", true, {}, "yaml", Out::Pipe},
      {"corpus", true, {}, "lite3", Out::Pipe},
      {"json", true, {}, "pretty", Out::Terminal},
      {"json", false, {}, "json", Out::File},
      {"yaml", false, {}, "json", Out::Pipe},
      {"yaml", true, {"-i", "yaml"}, "pretty", Out::Pipe},
      {"yaml", false, {}, "lite3", Out::Pipe},
      {"lite3", false, {"-i", "lite3"}, "json", Out::Pipe},
      {"lite3", true, {}, "yaml", Out::Terminal},
      {"lite3", false, {}, "lite3", Out::Pipe},
      {"lite3", true, {"-i", "lite3"}, "pretty", Out::File},
  };
  const std::map<std::string, std::string> files = {{"corpus", corpus_file},
                                                    {"json", (scratch() / "in.json").string()},
                                                    {"yaml", (scratch() / "in.yaml").string()},
                                                    {"lite3", (scratch() / "in.l3").string()}};
  const std::map<std::string, const std::string*> texts = {
      {"corpus", &corpus_text_}, {"json", &json_input}, {"yaml", &yaml_input}, {"lite3", &lite3_input}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string pool = "feed" + std::to_string(n++);
    const std::string format = c.format.empty() ? (c.sink == Out::Terminal ? "pretty" : "json") : c.format;
    const std::string what = "feed of " + c.input + (c.from_pipe ? " from a pipe" : " from a file");
    SCOPED_TRACE(what + " as " + format + " to a " + sink_name(c.sink));
    ASSERT_EQ(tw({"pool", "create", pool, "--size", "32M"}).code, 0);
    Invocation r;
    r.args = with_dir({});
    if (!c.format.empty()) r.args.insert(r.args.end(), {"--format", c.format});
    r.args.insert(r.args.end(), {"feed", pool});
    r.args.insert(r.args.end(), c.options.begin(), c.options.end());
    if (c.from_pipe) {
      r.stdin_pipe = true;
      r.stdin_text = *texts.at(c.input);
    } else {
      r.args.insert(r.args.end(), {"-f", files.at(c.input)});
    }
    r.sink = c.sink;
    Outcome o = run(r, scratch());
    EXPECT_EQ(o.code, 0) << o.err.substr(0, 2000);
    EXPECT_EQ(o.err, "");
    const Shape& shape = shape_named(format, c.sink == Out::Terminal ? Out::Terminal : Out::Pipe);
    expect_same(what, shape, o.out, all_seqs(), true);
    // The stored bytes are the reference pool's, and the echo's times are
    // the stored ones.
    Outcome stored = tw({"--format", "lite3", "follow", pool, "--no-follow", "--tail", "1000"});
    expect_same("stored messages of " + what, shape_named("lite3"), stored.out, all_seqs(), true);
    if (format == "json" && c.sink != Out::Terminal) {
      Outcome own = tw({"follow", pool, "--no-follow", "--tail", "1000", "--format", "json"});
      EXPECT_TRUE(o.out == own.out) << "the echo's times are the stored times: " << first_difference(o.out, own.out);
    }
    tw({"pool", "delete", pool});
  }
}

// One message given whole, as an argument or as raw Lite3, in each format:
// the echo is what fetch prints of it, and the payload is ref's.
TEST_F(FastPaths, SingleMessagesEchoWhatFetchPrints) {
  std::vector<std::size_t> picks;
  for (std::size_t seq = 1; seq <= corpus_->size(); ++seq) {
    const std::string& label = (*corpus_)[seq - 1].label;
    if (label == "empty data" || label == "tags" || label == "float layouts" || label == "300 KB alone" ||
        (!kSanitized && (label == "strings" || label == "alignment 3" || label == "2 MB"))) {
      picks.push_back(seq);
    }
  }
  int n = 0;
  for (std::size_t seq : picks) {
    const Entry& e = (*corpus_)[seq - 1];
    SCOPED_TRACE(e.label);
    const fs::path raw = scratch() / "one.l3";
    Outcome ref_raw = tw({"--format", "lite3-raw", "fetch", "ref", std::to_string(seq)});
    ASSERT_EQ(ref_raw.code, 0);
    write_file(raw, ref_raw.out);
    std::vector<std::string> made{"pool", "delete"};
    for (const Shape& shape : shapes()) {
      for (bool as_raw : {false, true}) {
        const std::string pool = "one" + std::to_string(n++);
        std::vector<std::string> a{"--format", shape.format, "feed", pool, "--create", "--create-size", "8M"};
        if (as_raw) {
          a.insert(a.end(), {"-i", "lite3-raw", "-f", raw.string()});
        } else if (e.text.size() < 100000) {
          a.push_back(e.text);
        } else {
          continue;  // past the longest argument a program can be given
        }
        made.push_back(pool);
        Outcome o = tw(a, shape.sink);
        EXPECT_EQ(o.code, 0) << o.err;
        Outcome fetched = tw({"--format", shape.format, "fetch", pool, "1"}, shape.sink);
        EXPECT_TRUE(o.out == fetched.out) << shape.name() << (as_raw ? " from raw Lite3: " : " from an argument: ")
                                          << first_difference(o.out, fetched.out);
        if (!is_lite3(shape.format)) continue;
        // The Lite3 echo is the stored payload, which is ref's.
        const std::string payload = o.out.substr(std::min<std::size_t>(o.out.size(), 24));
        EXPECT_TRUE(payload == ref_raw.out) << shape.name() << ": the stored payload is ref's; "
                                            << first_difference(payload, ref_raw.out);
      }
    }
    tw(made);
  }
}

// An echo that cannot be written (a full disk) ends the feed with that
// failure, whatever the input format and wherever in the input it was due.
TEST_F(FastPaths, AFailedEchoIsToldAsItselfInEveryInputFormat) {
  std::string first_error;
  int n = 0;
  for (const char* input : {"in.json", "in.yaml", "in.l3"}) {
    SCOPED_TRACE(input);
    const std::string pool = "closed" + std::to_string(n++);
    ASSERT_EQ(tw({"pool", "create", pool, "--size", "32M"}).code, 0);
    Io io;
    io.program = "/bin/sh";
    std::vector<std::string> a{"-c", "exec \"$@\" > /dev/full", "sh", program_path()};
    for (const std::string& arg : with_dir({"--format", "json", "feed", pool, "-f", (scratch() / input).string()})) {
      a.push_back(arg);
    }
    Outcome o = Proc(a, io).wait();
    EXPECT_EQ(o.code, 8) << o.err;
    EXPECT_NE(o.err.find("failed to write stdout"), std::string::npos) << o.err;
    if (first_error.empty()) first_error = o.err;
    EXPECT_EQ(o.err, first_error);
    tw({"pool", "delete", pool});
  }
}

// follow prints what fetch prints, with and without a filter that keeps
// every message.
TEST_F(FastPaths, FollowPrintsWhatFetchPrints) {
  for (const Shape& shape : shapes()) {
    for (std::vector<std::string> filter : {std::vector<std::string>{}, {"--where", "true"}, {"--where", ".data != 1"}}) {
      SCOPED_TRACE(shape.name() + (filter.empty() ? "" : " " + filter[1]));
      std::vector<std::string> a{"--format", shape.format, "follow", "ref", "--no-follow", "--tail", "1000"};
      a.insert(a.end(), filter.begin(), filter.end());
      Outcome o = tw(a, shape.sink);
      EXPECT_EQ(o.code, 0) << o.err;
      expect_same("follow", shape, o.out, all_seqs(), false);
      if (shape.sink == Out::Pipe && shape.format == "json") {
        Outcome to_file = tw(a, Out::File);
        expect_same("follow to a file", shape, to_file.out, all_seqs(), false);
      }
    }
  }
}

// tap passes the command's output on unchanged, and stores each line.
TEST_F(FastPaths, TapPassesOutputOnAndStoresEachLine) {
  const fs::path lines = scratch() / "lines.txt";
  std::string text;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string& t = (*corpus_)[i].text;
    want.push_back(t.substr(t.find('{')));
    text += want.back() + "\n";
  }
  write_file(lines, text);
  for (Out sink : {Out::Pipe, Out::File}) {
    SCOPED_TRACE(sink_name(sink));
    const std::string pool = std::string("tap-") + sink_name(sink);
    Outcome o = tw({"tap", pool, "--create", "--create-size", "8M", "--", "cat", lines.string()}, sink);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.out == text) << first_difference(o.out, text);
    Outcome stored = tw({"--format", "json", "follow", pool, "--no-follow", "--tail", "1000"});
    std::vector<std::string> got;
    for (const std::string& line : lines_of(stored.out)) {
      json m = json::parse(line);
      if (m["data"].contains("line")) got.push_back(m["data"]["line"].get<std::string>());
    }
    EXPECT_EQ(got, want);
  }
}

// The server's appends, single and concurrent (grouped), and its tails and
// the remote follow print what fetch prints.
TEST_F(FastPaths, ServerAppendsAndTailsMatchFetch) {
  Server server(*env_, loopback_serve_options({"--max-body-bytes", "8388608"}));
  ASSERT_TRUE(server.ready());
  const std::string n = std::to_string(corpus_->size());
  const std::string base = "http://" + server.local() + "/";

  for (const Shape& shape : shapes()) {
    if (shape.sink == Out::Terminal) continue;
    SCOPED_TRACE(shape.name());
    Outcome o = tw({"--format", shape.format, "follow", base + "ref", "--no-follow", "--tail", "1000"});
    EXPECT_EQ(o.code, 0) << o.err;
    expect_same("remote follow", shape, o.out, all_seqs(), false);
  }
  {
    Outcome lines = curl({server.local_url("/v0/pools/ref/tail?since_seq=1&max=" + n)});
    expect_same("JSON tail", shape_named("json"), lines.out, all_seqs(), false);
    Outcome frames = curl({server.local_url("/v0/pools/ref/tail_lite3?since_seq=1&max=" + n)});
    expect_same("Lite3 tail", shape_named("lite3"), "TWK1" + frames.out, all_seqs(), false);
    Outcome events = curl({server.local_url("/v0/ui/pools/ref/events?since_seq=1&max=" + n)});
    std::string want;
    for (const std::string& line : fetched_->at("json/pipe")) want += "event: message\ndata: " + line.substr(0, line.size() - 1) + "\n\n";
    EXPECT_TRUE(events.out == want) << "event stream: " << first_difference(events.out, want);
  }
  // One feeder: one append per message.
  ASSERT_EQ(tw({"pool", "create", "h1", "--size", "32M"}).code, 0);
  Outcome single = tw({"--format", "json", "feed", base + "h1", "-f", (scratch() / "corpus.jsonl").string()});
  EXPECT_EQ(single.code, 0) << single.err;
  expect_same("remote feed", shape_named("json"), single.out, all_seqs(), true);
  Outcome stored = tw({"--format", "lite3", "follow", "h1", "--no-follow", "--tail", "1000"});
  expect_same("messages stored over HTTP", shape_named("lite3"), stored.out, all_seqs(), true);

  // Feeders at once, so that the server groups their appends or stores
  // them as they come: each echo is ref's text of its messages in order,
  // and the pool holds each payload once. With `hold`, another process (this
  // one) holds the pool's writer lock while the feeders begin, so that their
  // appends wait on the blocking pool, then lets go.
  auto feed_at_once = [&](const std::string& pool, int feeders, bool hold) {
    SCOPED_TRACE(pool);
    ASSERT_EQ(tw({"pool", "create", pool, "--size", "64M"}).code, 0);
    std::vector<std::vector<std::size_t>> parts(static_cast<std::size_t>(feeders));
    for (std::size_t seq = 1; seq <= corpus_->size(); ++seq) parts[(seq * 7) % parts.size()].push_back(seq);
    std::optional<platform::File> holder;
    if (hold) {
      auto opened = platform::open_file(env_->pools() / (pool + ".tarnwick"), O_RDONLY);
      ASSERT_TRUE(opened.has_value());
      holder = std::move(*opened);
      ASSERT_EQ(platform::lock_exclusive(holder->fd()), 0);
    }
    const std::size_t idle = open_descriptors(server.pid());
    std::vector<Outcome> echoes(parts.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      std::string text;
      for (std::size_t seq : parts[k]) text += (*corpus_)[seq - 1].text + "\n";
      const fs::path part = scratch() / (pool + "-part" + std::to_string(k));
      write_file(part, text);
      threads.emplace_back([&, k, part] { echoes[k] = tw({"--format", "json", "feed", base + pool, "-f", part.string()}); });
    }
    if (holder) {
      // Every feeder connected (a descriptor each in the server), and the
      // server's store seen waiting for the lock: their first appends are
      // the lock's.
      for (int i = 0; i < 400 && open_descriptors(server.pid()) < idle + parts.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(lock_waiter_seen(env_->pools() / (pool + ".tarnwick"))) << "no append met the lock";
      platform::unlock(holder->fd());
    }
    for (auto& t : threads) t.join();
    auto without_seq_and_time = [](std::string text) {
      return std::regex_replace(std::regex_replace(text, time_text(), "TIME"), std::regex(R"("seq":\d+)"), "\"seq\":N");
    };
    for (std::size_t k = 0; k < parts.size(); ++k) {
      EXPECT_EQ(echoes[k].code, 0) << echoes[k].err;
      const std::string want = without_seq_and_time(expected(shape_named("json"), parts[k]));
      const std::string got = without_seq_and_time(echoes[k].out);
      EXPECT_TRUE(got == want) << "feeder " << k << ": " << first_difference(got, want);
    }
    // Each echoed line is the stored message of its seq, time and all, in
    // the feeder's order, and the pool holds each message once.
    Outcome grouped = tw({"--format", "json", "follow", pool, "--no-follow", "--tail", "1000"});
    std::map<std::uint64_t, std::string> stored_lines = lines_by_seq(grouped.out);
    std::vector<std::string> got_lines, want_lines;
    for (const auto& [seq, line] : stored_lines) got_lines.push_back(without_seq_and_time(line));
    for (std::size_t k = 0; k < parts.size(); ++k) {
      std::uint64_t last = 0;
      for (const std::string& line : lines_of(echoes[k].out)) {
        const std::uint64_t seq = seq_of(line);
        EXPECT_GT(seq, last) << "feeder " << k << " stored out of order";
        last = seq;
        EXPECT_TRUE(stored_lines[seq] == line) << "feeder " << k << ", seq " << seq << ": "
                                               << first_difference(line, stored_lines[seq]);
      }
    }
    for (const std::string& line : fetched_->at("json/pipe")) want_lines.push_back(without_seq_and_time(line));
    std::sort(got_lines.begin(), got_lines.end());
    std::sort(want_lines.begin(), want_lines.end());
    EXPECT_TRUE(got_lines == want_lines) << "the pool holds each message once";
  };
  feed_at_once("h4", 4, false);
  feed_at_once("h16", 16, false);
  feed_at_once("held", 16, true);

  // Many appends at once on parallel connections, so that the server
  // stores them in groups: each reply is the stored record of its seq.
  ASSERT_EQ(tw({"pool", "create", "burst", "--size", "8M"}).code, 0);
  constexpr int kBurst = 128;
  std::vector<std::string> args{"-Z", "--parallel-immediate", "--parallel-max", "64"};
  for (int i = 0; i < kBurst; ++i) {
    if (i) args.push_back("--next");
    const std::string body = R"({"tags":["t)" + std::to_string(i % 3) + R"("],"data":{"n":)" + std::to_string(i) +
                             R"(,"s":")" + std::string(static_cast<std::size_t>(i % 9), 'x') + R"(","f":0.166366}})";
    args.insert(args.end(), {"-sS", "-o", (scratch() / ("reply" + std::to_string(i))).string(), "-H",
                             "content-type: application/json", "--data-binary", body,
                             server.local_url("/v0/pools/burst/append")});
  }
  Outcome replies = curl(args);
  EXPECT_EQ(replies.code, 0) << replies.err;
  Outcome burst = tw({"--format", "json", "follow", "burst", "--no-follow", "--tail", "1000"});
  std::map<std::uint64_t, std::string> burst_lines = lines_by_seq(burst.out);
  EXPECT_EQ(burst_lines.size(), static_cast<std::size_t>(kBurst));
  std::set<int> ns;
  for (int i = 0; i < kBurst; ++i) {
    // The reply is {"message":RECORD}.
    const std::string envelope = file_text(scratch() / ("reply" + std::to_string(i)));
    ASSERT_TRUE(envelope.starts_with(R"({"message":)") && envelope.ends_with("}")) << envelope;
    const std::string reply = envelope.substr(11, envelope.size() - 12) + "\n";
    const json record = json::parse(reply);
    ns.insert(record.at("data").at("n").get<int>());
    const std::uint64_t seq = record.at("seq").get<std::uint64_t>();
    EXPECT_TRUE(burst_lines[seq] == reply) << "seq " << seq << ": " << first_difference(reply, burst_lines[seq]);
  }
  EXPECT_EQ(ns.size(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
