// The JSON append read straight into the stored payload, against the way
// through a value tree that it replaces (kept here as the reference): the
// record reader, the payload encoder of the value, the reply dumped from a
// value. For every body the reply is the same status, content type and
// bytes, and the stored payload the same bytes, in process and through the
// real server, read back in every output format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/append_body.hpp"
#include "api/message.hpp"
#include "core/rfc3339.hpp"
#include "serve/http_router.hpp"
#include "serve/pool_routes.hpp"
#include "serve/request_records.hpp"
#include "support/message_corpus.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using serve::Response;

// ---------------------------------------------------------------------------
// The reference: an append's body through a value tree.

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string version;  // the tarnwick-version field
  std::string body;
  bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
  *os << r.status << " " << r.content_type << " version " << r.version << ": " << r.body.substr(0, 400);
}

Reply reply_of(const Response& r) {
  return {r.status, std::string(r.headers.find("content-type").value_or("")),
          std::string(r.headers.find("tarnwick-version").value_or("")), std::get<std::string>(r.body)};
}

struct AppendOutcome {
  Reply reply;
  std::optional<std::vector<std::uint8_t>> payload;  // when stored
  std::optional<std::string> durability;
};

// The reply and payload of `body` stored as `seq` at time `time`, as the
// record reader and the value's encoder make them.
AppendOutcome reference_append(std::string_view body, std::uint64_t seq, const std::string& time) {
  auto record = serve::parse_json_record<serve::AppendRequest>(body);
  if (!record) return {reply_of(serve::rejection_response(record.error())), std::nullopt, std::nullopt};
  std::vector<std::string> tags = record->tags.value_or(std::vector<std::string>{});
  auto payload = api::encode_message_payload(tags, record->data);
  if (!payload) return {reply_of(serve::error_reply(payload.error())), std::nullopt, record->durability};
  api::MessageWire wire{seq, time, api::MessageMetaWire{tags}, record->data};
  nlohmann::json envelope = nlohmann::json::object();
  envelope["message"] = serve::message_wire_json(std::move(wire));
  const auto bytes = payload->bytes();
  return {reply_of(serve::json_response(envelope)), std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
          record->durability};
}

// ---------------------------------------------------------------------------
// The bodies.

struct Body {
  std::string label;
  std::string text;
};

std::string nested(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

std::string nested_objects(int levels) {
  std::string s = "1";
  for (int i = 0; i < levels; ++i) s = R"({"k":)" + s + "}";
  return s;
}

// A corpus message {"meta":{"tags":T},"data":D,...} as an append body
// {"tags":T,"data":D,...}.
std::string as_append_body(std::string text) {
  const std::string meta = R"("meta":{"tags":)";
  const std::size_t at = text.find(meta);
  if (at == std::string::npos) return text;
  const std::size_t close = text.find("]}", at);
  return text.substr(0, at) + R"("tags":)" + text.substr(at + meta.size(), close + 1 - at - meta.size()) +
         text.substr(close + 2);
}

// Bodies refused, and bodies at every member rule and value the two
// readers could tell apart.
std::vector<Body> edge_bodies() {
  std::vector<Body> b = {
      {"empty", ""},
      {"blank", " \n"},
      {"not JSON", "not json"},
      {"truncated", R"({"data":{})"},
      {"trailing comma", R"({"data":{},})"},
      {"trailing text", R"({"data":{}} x)"},
      {"trailing NUL", std::string(R"({"data":{}})") + '\0'},
      {"two documents", R"({"data":{}}{"data":{}})"},
      {"byte order mark", "\xEF\xBB\xBF" R"({"data":{"a":1}})"},
      {"null", "null"},
      {"string", R"("data")"},
      {"empty object", "{}"},
      {"data missing", R"({"tags":["a"]})"},
      {"data twice", R"({"data":{},"data":{}})"},
      {"data null", R"({"data":null})"},
      {"data array", R"({"data":[1]})"},
      {"data number", R"({"data":5})"},
      {"data string", R"({"data":"x"})"},
      {"escaped member name", R"({"d\u0061ta":{"a":1},"t\u0061gs":["x"]})"},
      {"unknown members", R"({"x":1,"data":{"a":1},"x":[2],"meta":{"tags":["m"]},"seq":5})"},
      {"tags null", R"({"data":{"a":1},"tags":null})"},
      {"tags twice", R"({"data":{},"tags":null,"tags":[]})"},
      {"tags a string", R"({"data":{},"tags":"a"})"},
      {"tags a number", R"({"data":{},"tags":[1]})"},
      {"tags with null", R"({"data":{},"tags":["a",null]})"},
      {"tags nested", R"({"data":{},"tags":[["a"]]})"},
      {"tags of every kind", R"({"data":{},"tags":["","a","a","é","\u0000","q\"t","\n","\ud83d\ude00","\/"]})"},
      {"durability flush", R"({"data":{"a":1},"durability":"flush"})"},
      {"durability fast", R"({"durability":"fast","data":{"a":1}})"},
      {"durability other", R"({"data":{"a":1},"durability":"Flush"})"},
      {"durability null", R"({"data":{"a":1},"durability":null})"},
      {"durability number", R"({"data":{},"durability":1})"},
      {"durability twice", R"({"data":{},"durability":"fast","durability":"fast"})"},
      {"positional", R"([{"b":1},["t"],"flush"])"},
      {"positional short", R"([{"b":1}])"},
      {"positional long", R"([{"b":1},null,null,4])"},
      {"positional empty", "[]"},
      {"repeated data members", R"({"data":{"a":1,"b":[1],"a":{"x":2}}})"},
      {"unsorted members", R"({"data":{"b":1,"a":{"d":2,"c":3},"":0,"é":1,"B":2}})"},
      {"integers at the limits",
       R"({"data":{"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"zero":0}})"},
      {"integer above the signed range", R"({"data":{"n":9223372036854775808}})"},
      {"integer at the unsigned limit", R"({"data":{"n":[1,{"m":18446744073709551615}]}})"},
      {"integer above the unsigned range", R"({"data":{"n":18446744073709551616}})"},
      {"integer below the signed range", R"({"data":{"n":-9223372036854775809}})"},
      {"long integer", R"({"data":{"n":100000000000000000000000000000}})"},
      {"long digits in a string", R"({"data":{"s":"12345678901234567890123"}})"},
      {"long digits in a member name", R"({"data":{"12345678901234567890123":1}})"},
      {"long digits in a tag", R"({"data":{"a":1},"tags":["12345678901234567890123"]})"},
      {"long fraction", R"({"data":{"f":0.12345678901234567890123}})"},
      {"float overflow", R"({"data":{"f":1e400}})"},
      {"float underflow", R"({"data":{"f":1e-400,"g":-1e-400}})"},
      {"subnormal", R"({"data":{"f":4.9e-324,"g":2.2250738585072011e-308}})"},
      {"float spellings", R"({"data":{"a":1E2,"b":0.50,"c":1e-5,"d":12.340e1,"e":1e14,"f":1E+15,"g":-0.0}})"},
      {"negative zero", R"({"data":{"a":-0,"b":[-0,-0e0,-0E+1],"s":"-0","-0":-0}})"},
      {"negative zero outside the data", R"({"x":-0,"data":{"a":-0}})"},
      {"bad numbers", R"({"data":{"a":01}})"},
      {"bad fraction", R"({"data":{"a":1.}})"},
      {"bad exponent", R"({"data":{"a":1e}})"},
      {"escapes", R"({"data":{"s":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\u2028\ud83d\ude00"}})"},
      {"NUL in a string", R"({"data":{"s":"a\u0000b"}})"},
      {"NUL in a member name", R"({"data":{"k\u0000":1}})"},
      {"lone high surrogate", R"({"data":{"s":"\ud800"}})"},
      {"lone low surrogate", R"({"data":{"s":"\udc00x"}})"},
      {"bad escape", R"({"data":{"s":"\x"}})"},
      {"raw control character", "{\"data\":{\"s\":\"a\x01\"}}"},
      {"raw DEL", "{\"data\":{\"s\":\"a\x7f\"}}"},
      {"invalid UTF-8", "{\"data\":{\"s\":\"\xff\"}}"},
      {"truncated UTF-8", "{\"data\":{\"s\":\"\xc3\"}}"},
      {"overlong UTF-8", "{\"data\":{\"s\":\"\xc0\xaf\"}}"},
      {"UTF-8 surrogate", "{\"data\":{\"s\":\"\xed\xa0\x80\"}}"},
      {"invalid UTF-8 in a tag", "{\"data\":{},\"tags\":[\"\xfe\"]}"},
      {"invalid UTF-8 outside the data", "{\"x\":\"\xff\",\"data\":{}}"},
      {"values", R"({"data":{"t":true,"f":false,"n":null,"arr":[],"obj":{},"m":[1,"x",null,true,1.5,{"k":[]}]}})"},
      {"whitespace everywhere", " \t\r\n{ \"data\" :\n{ \"a\" : [ 1 , 2 ] } , \"tags\" : [ \"t\" ] }\r\n"},
  };
  // Nesting: the data's limit (31 levels, the data object counted) and the
  // body's (127), inside and outside the data.
  for (int levels : {29, 30, 31, 32, 60, 125, 126, 127}) {
    b.push_back({"data arrays nesting " + std::to_string(levels + 2), R"({"data":{"d":)" + nested(levels, "1") + "}}"});
  }
  for (int levels : {30, 31, 32}) b.push_back({"data objects nesting " + std::to_string(levels), R"({"data":)" + nested_objects(levels) + "}"});
  for (int levels : {125, 126, 127, 200}) {
    b.push_back({"unknown member nesting " + std::to_string(levels + 1), R"({"data":{},"x":)" + nested(levels, "") + "}"});
  }
  b.push_back({"deep unknown member then a bad one", R"({"data":{},"x":)" + nested(126, "") + R"(,"tags":5})"});
  b.push_back({"deep replaced member", R"({"data":{"a":)" + nested(40, "") + R"(,"a":1}})"});
  // Strings at the encoder's buffer sizes: the first buffer, each doubling.
  for (std::size_t n = 0; n < 1200; n += 13) {
    b.push_back({"string of " + std::to_string(n), R"({"data":{"s":")" + std::string(n, 'x') + R"("}})"});
  }
  for (std::size_t n : {2040u, 2048u, 2056u, 4090u, 4096u, 4100u, 8192u, 16384u, 65536u}) {
    b.push_back({"string of " + std::to_string(n), R"({"data":{"s":")" + std::string(n, 'y') + R"("},"tags":["t"]})"});
  }
  // Tags past the room the reply's head writes in place, after and before
  // short ones.
  for (std::size_t n : {4096u, 4097u, 9000u}) {
    b.push_back({"tag of " + std::to_string(n), R"({"data":{"a":1},"tags":["a",")" + std::string(n, 'z') + R"(","b"]})"});
  }
  for (int members : {1, 7, 8, 9, 63, 64, 65, 500}) {
    std::string s = R"({"data":{)";
    for (int i = 0; i < members; ++i) s += (i ? "," : "") + ("\"m" + std::to_string(members - i) + "\":" + std::to_string(i));
    b.push_back({std::to_string(members) + " members", s + "}}"});
  }
  return b;
}

std::vector<Body> all_bodies() {
  std::vector<Body> b = edge_bodies();
  for (const CorpusEntry& e : message_corpus()) b.push_back({"corpus " + e.label, as_append_body(e.text)});
  return b;
}

// Bodies the record reader takes that the direct reading leaves to it:
// integers above the signed range, which its reply gives as written;
// integers past 64 bits, which it reads as reals; the positional form; a
// byte order mark or a NUL after the document, which it lets pass.
bool left_to_the_record_reader(const Body& b) {
  static const std::set<std::string> labels = {
      "corpus integers", "integer above the signed range", "integer at the unsigned limit",
      "integer above the unsigned range", "integer below the signed range", "long integer",
      "positional", "byte order mark", "trailing NUL"};
  return labels.contains(b.label);
}

// ---------------------------------------------------------------------------
// In process.

TEST(AppendBody, ReadsEveryBodyAsTheRecordReaderAndEncoderDo) {
  api::AppendBodyReader reader;
  constexpr std::uint64_t kSeq = 4242;
  constexpr std::uint64_t kTime = 1766000000123456789ull;
  const std::string time = *core::format_timestamp_nanos(kTime);
  std::size_t direct = 0;
  for (const Body& b : all_bodies()) {
    SCOPED_TRACE(b.label);
    const AppendOutcome want = reference_append(b.text, kSeq, time);
    std::optional<api::AppendBody> got = reader.read(b.text);
    // Every other body the record reader takes is read directly, or the
    // faster way would go unused.
    if (want.payload && !left_to_the_record_reader(b)) {
      EXPECT_TRUE(got.has_value()) << "left to the record reader";
    }
    // A body left to the record reader is answered by it: the same by
    // construction.
    if (!got) continue;
    ++direct;
    ASSERT_TRUE(want.payload.has_value()) << "read directly, but the record reader answers " << want.reply.status
                                          << " " << want.reply.body;
    const auto bytes = got->payload.bytes();
    EXPECT_TRUE(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *want.payload) << "payload differs";
    EXPECT_EQ(got->durability, want.durability);
    std::string text;
    ASSERT_TRUE(api::append_message_reply(text, kSeq, kTime, got->payload));
    EXPECT_EQ(reply_of(serve::json_text_response(text)), want.reply);
  }
  EXPECT_GT(direct, 100u);
}

// The route's reply is begun from the body as it is read and finished once
// the store gives its seq and time: byte for byte the reply the payload
// itself reads back as, for every body, at times on different days (the
// date text is kept between replies) and with and without a fraction.
TEST(AppendBody, TheReplyBegunFromTheBodyIsThePayloadsOwn) {
  api::AppendBodyReader reader;
  const std::uint64_t times[] = {1766000000123456789ull, 1766000001000000000ull, 1766090000500000000ull,
                                 1766000000123456789ull, 0, 18446744073709551615ull};
  std::size_t compared = 0;
  for (const Body& b : all_bodies()) {
    SCOPED_TRACE(b.label);
    std::uint64_t seq = 0;
    for (const std::uint64_t time : times) {
      std::optional<api::AppendBody> got = reader.read(b.text);
      if (!got) break;
      ++seq;
      std::string plain;
      ASSERT_TRUE(api::append_message_reply(plain, seq, time, got->payload));
      EXPECT_EQ(api::finish_append_reply(*got, seq, time), plain) << "at time " << time;
      ++compared;
    }
  }
  EXPECT_GT(compared, 600u);
}

// The reader keeps its buffers between bodies: a body after a larger one,
// a failed one or one with more tags is read as if it came first.
TEST(AppendBody, ABodyReadsTheSameAfterAnyOther) {
  const std::vector<Body> bodies = all_bodies();
  api::AppendBodyReader warm;
  for (std::size_t i = bodies.size(); i-- > 0;) {
    const Body& b = bodies[(i * 37) % bodies.size()];
    SCOPED_TRACE(b.label);
    api::AppendBodyReader fresh;
    std::optional<api::AppendBody> once = fresh.read(b.text);
    std::optional<api::AppendBody> again = warm.read(b.text);
    ASSERT_EQ(once.has_value(), again.has_value());
    if (!once) continue;
    EXPECT_TRUE(std::ranges::equal(once->payload.bytes(), again->payload.bytes()));
    EXPECT_EQ(once->durability, again->durability);
    EXPECT_EQ(once->reply, again->reply);
  }
}

// ---------------------------------------------------------------------------
// Through the server.

std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return "";
}

Reply reply_from_curl(const std::string& out) {
  const std::size_t end = out.find("\r\n\r\n");
  const std::string head = out.substr(0, end);
  return {static_cast<unsigned>(status_of(out)), header_value(head, "content-type"),
          header_value(head, "tarnwick-version"), body_of(out)};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Request {
  std::string path;
  std::string body;
  std::string content_type;
};

// Each request's reply, sent in order on one curl.
std::vector<Reply> post_all(const Server& server, const std::vector<Request>& requests, const fs::path& scratch) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const fs::path in = scratch / ("body" + std::to_string(i));
    std::ofstream(in, std::ios::binary) << requests[i].body;
    if (i) args.push_back("--next");
    args.insert(args.end(), {"-sS", "-i", "-H", "Expect:", "-o", (scratch / ("reply" + std::to_string(i))).string(),
                             "-H", "content-type: " + requests[i].content_type, "--data-binary", "@" + in.string(),
                             server.local_url(requests[i].path)});
  }
  Outcome o = curl(args);
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    replies.push_back(reply_from_curl(file_text(scratch / ("reply" + std::to_string(i)))));
  }
  return replies;
}

Outcome tw(const ServeEnv& env, std::vector<std::string> args) {
  args.insert(args.begin(), {"--dir", env.pools().string()});
  return run_tarnwick(args);
}

const std::regex& time_text() {
  static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  return re;
}

// Every reply of the server to a JSON append is the reference's for its
// body, and the pool then holds the reference's payloads, read back in
// every format as a pool that was given those payloads as they are.
TEST(AppendBody, TheServersRepliesAndStoredMessagesAreTheReferences) {
  ServeEnv env;
  Server server(env, loopback_serve_options({"--max-body-bytes", "8388608"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(tw(env, {"pool", "create", "posted", "--size", "64M"}).code, 0);
  ASSERT_EQ(tw(env, {"pool", "create", "given", "--size", "64M"}).code, 0);
  const fs::path scratch = env.pools().parent_path();

  const std::vector<Body> bodies = all_bodies();
  std::vector<Request> requests;
  for (const Body& b : bodies) requests.push_back({"/v0/pools/posted/append", b.text, "application/json"});
  const std::vector<Reply> replies = post_all(server, requests, scratch);

  const std::regex time_member(R"re("time":"([^"]*)"\}\}$)re");
  std::uint64_t seq = 0;
  std::vector<Request> given;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].label);
    const Reply& got = replies[i];
    std::smatch time;
    const bool stored = got.status == 200 && std::regex_search(got.body, time, time_member);
    const AppendOutcome want = reference_append(bodies[i].text, stored ? seq + 1 : 0, stored ? time[1].str() : "");
    EXPECT_EQ(got, want.reply);
    if (!stored || !want.payload) continue;
    ++seq;
    given.push_back({"/v0/pools/given/append_lite3" + std::string(want.durability == "flush" ? "?durability=flush" : ""),
                     std::string(want.payload->begin(), want.payload->end()), "application/x-tarnwick-lite3"});
  }
  ASSERT_GT(seq, 100u);
  for (const Reply& r : post_all(server, given, scratch)) ASSERT_EQ(r.status, 200u) << r.body;

  // The stored frames' payloads byte for byte, and every output format of
  // both pools.
  for (const char* format : {"lite3", "json", "yaml", "pretty"}) {
    SCOPED_TRACE(format);
    const std::string n = std::to_string(seq);
    Outcome posted = tw(env, {"--format", format, "follow", "posted", "--no-follow", "--tail", n});
    Outcome reference = tw(env, {"--format", format, "follow", "given", "--no-follow", "--tail", n});
    ASSERT_EQ(posted.code, 0) << posted.err;
    ASSERT_EQ(reference.code, 0) << reference.err;
    if (std::string(format) == "lite3") {
      // Frames: 20 bytes of header, the time at 8, then the payload.
      auto without_times = [](std::string s) {
        for (std::size_t at = 4; at + 20 <= s.size();) {
          std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(at + 8), 8, '\0');
          std::uint32_t len = 0;
          for (int k = 0; k < 4; ++k) len = len << 8 | static_cast<unsigned char>(s[at + 16 + k]);
          at += 20 + len;
        }
        return s;
      };
      EXPECT_TRUE(without_times(posted.out) == without_times(reference.out)) << "stored frames differ";
    } else {
      EXPECT_EQ(std::regex_replace(posted.out, time_text(), "T"), std::regex_replace(reference.out, time_text(), "T"));
    }
  }
  EXPECT_EQ(server.stop().code, 0);
}

// The refusals of the store are the other append route's for the same
// payload: a pool missing, one too small for the message, a name refused.
TEST(AppendBody, StorageRefusalsAreThoseOfTheSamePayload) {
  ServeEnv env;
  Server server(env, loopback_serve_options({"--max-body-bytes", "1048576"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(tw(env, {"pool", "create", "small", "--size", "64K"}).code, 0);
  const fs::path scratch = env.pools().parent_path();
  const std::vector<std::string> bodies = {
      R"({"data":{"a":1},"tags":["t"]})",
      R"({"data":{"s":")" + std::string(200000, 's') + R"("}})",
      R"({"data":{"s":")" + std::string(200000, 's') + R"("},"durability":"flush"})",
  };
  std::vector<Request> json_requests, lite3_requests;
  for (const char* pool : {"absent", "small", "a%2Fb", "bad%00name"}) {
    for (const std::string& body : bodies) {
      const AppendOutcome want = reference_append(body, 0, "");
      ASSERT_TRUE(want.payload.has_value());
      const std::string path = std::string("/v0/pools/") + pool;
      json_requests.push_back({path + "/append", body, "application/json"});
      lite3_requests.push_back({path + "/append_lite3" + (want.durability ? "?durability=flush" : ""),
                                std::string(want.payload->begin(), want.payload->end()), "application/x-tarnwick-lite3"});
    }
  }
  const std::vector<Reply> json_replies = post_all(server, json_requests, scratch);
  const std::vector<Reply> lite3_replies = post_all(server, lite3_requests, scratch);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < json_replies.size(); ++i) {
    SCOPED_TRACE(json_requests[i].path + " " + json_requests[i].body.substr(0, 40));
    if (json_replies[i].status == 200) {
      // The small message in the small pool.
      EXPECT_EQ(lite3_replies[i].status, 200u);
      continue;
    }
    ++refused;
    EXPECT_EQ(json_replies[i], lite3_replies[i]);
  }
  EXPECT_GE(refused, 10u);

  // Around the body limit: the reference's reply, or the 413.
  ASSERT_EQ(tw(env, {"pool", "create", "sized", "--size", "16M"}).code, 0);
  constexpr std::size_t kLimit = 1048576;
  std::vector<Request> sized;
  for (std::size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
    const std::string head = R"({"data":{"s":")", tail = R"("}})";
    sized.push_back({"/v0/pools/sized/append", head + std::string(size - head.size() - tail.size(), 'z') + tail,
                     "application/json"});
  }
  const std::vector<Reply> sized_replies = post_all(server, sized, scratch);
  const std::regex time_member(R"re("time":"([^"]*)"\}\}$)re");
  for (std::uint64_t i = 0; i < 2; ++i) {
    std::smatch time;
    ASSERT_TRUE(std::regex_search(sized_replies[i].body, time, time_member)) << sized_replies[i].body.substr(0, 200);
    EXPECT_EQ(sized_replies[i], reference_append(sized[i].body, i + 1, time[1].str()).reply);
  }
  EXPECT_EQ(sized_replies[2].status, 413u);
  EXPECT_EQ(sized_replies[2].body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
