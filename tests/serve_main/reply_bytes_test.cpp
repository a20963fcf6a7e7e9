// The exact bytes the real `serve` answers with over HTTP/1, for a table of
// requests sent whole on one connection each: status lines and fields,
// framing by length or by chunks, HEAD, HTTP/1.0, keep-alive and close,
// pipelined requests and the front end's own refusals. Each expected text
// is what the program sent before its reply writer was rewritten; only the
// time of a stored message is masked (and so the size line of the chunk
// that holds it). Over HTTP/2 the same, as nghttp2's own client decodes the
// frames of the request's stream: each field, each HEADERS and DATA frame
// with its length (the header block's is its HPACK size) and flags, and
// the body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_client.hpp"
#include "support/run_program.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

// Drives a real server over sockets and compares its replies, as text, with tables of expected
// replies. Both tests start their own server and make the pool "p" through created_pool, then walk
// a table in order. The HTTP/1 test sends raw text through reply_exchange and passes the answer
// through reply_masked. The HTTP/2 test runs nghttp as a child process and has received_stream
// reduce its log to the reply's own events. The stored message's time differs from run to run, so
// expected texts carry T and N where the masks put them. A final h2load run checks header
// compression across several replies.
std::uint16_t reply_port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Everything the server sends on one connection for `request`, until it
// closes it.
std::string reply_exchange(const Server& server, const std::string& request) {
  RawClient client("127.0.0.1", reply_port_of(server.local()));
  // These are EXPECT and not ASSERT because the function returns a string, and a fatal assertion
  // compiles only in a function returning void. A failed connection is therefore recorded and the
  // calls below still run.
  EXPECT_TRUE(client.connected());
  client.send(request);
  // The read ends at the server's close, so the last request in the text must be one after which
  // the server closes. For pipelined requests the data holds the replies one after another, with
  // nothing between them.
  RawClient::Read read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  return read.data;
}

// Replaces the two parts of a streamed reply that depend on the clock: the time itself, and the
// hexadecimal chunk size, which counts the time's characters. A content-length is not masked here,
// so a reply that frames a stored message by length could not be compared this way.
std::string reply_masked(std::string reply) {
  static const std::regex time(R"("time":"[^"]*")");
  // Matches a size line only directly before a message. The closing "0" chunk stays exact, and an
  // HTTP/1.0 stream, whose message follows the blank line with no size line, is left unchanged.
  static const std::regex chunk(R"(\r\n[0-9a-f]+\r\n\{"data")");
  reply = std::regex_replace(reply, time, R"("time":"T")");
  // The match takes in the line breaks and the start of the message, so the replacement must put
  // them back around the N.
  return std::regex_replace(reply, chunk, "\r\nN\r\n{\"data\"");
}

// Each of these two is one complete header line with its line break, so requests can be put
// together from them. The blank line that ends the header block is left for the case to add.
const std::string kReplyHost = "Host: 127.0.0.1\r\n";
const std::string kReplyClose = "Connection: close\r\n";
// Stops before the blank line, so that a case can still add "connection: close" or end the header
// there. The 11 is the length of {"ok":true}; a HEAD reply announces it too, although no body
// follows.
const std::string kHealthy =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n";
// Has no length field, because a tail's size is not known when its header is sent. Each case adds
// the framing it expects: chunked for HTTP/1.1, or the close of the connection for HTTP/1.0.
const std::string kTailHead = "HTTP/1.1 200 OK\r\ncontent-type: application/jsonl\r\ntarnwick-version: 0\r\n";
// The message as it looks after reply_masked. The raw literal cannot hold an escaped line break,
// so the newline comes from the ordinary literal joined to it.
const std::string kMessageLine = R"({"data":{"n":1},"meta":{"tags":[]},"seq":1,"time":"T"})" "\n";

// One row of the HTTP/1 table: the name appears in failure messages, the request is sent
// unchanged, and the reply is the expected text after masking.
struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;
};

// What `nghttp -v` shows of the reply's stream: its fields, its HEADERS and
// DATA frames and the body bytes, each body piece as "body: ...|" before
// its frame. The connection's own frames, the window updates and a reset
// (their timing is the client's) are left out, and the time of a stored
// message is masked, with the lengths that hold it.
std::string received_stream(const std::string& out) {
  // Matches the time stamp nghttp puts before each event, such as "[  0.003] ". Splitting on it,
  // with -1 asking for the text between matches, gives one segment per event, and the varying
  // times drop out. The pattern is static, which also keeps it alive for the iterator that refers
  // to it.
  static const std::regex stamp(R"(\[ *[0-9]+\.[0-9]{3}\] )");
  std::string shown;
  std::sregex_token_iterator segment(out.begin(), out.end(), stamp, -1), end;
  for (; segment != end; ++segment) {
    const std::string text = *segment;
    std::size_t at = text.find('\n');
    // A segment with no line break holds no complete event line, for instance the empty text
    // before the first stamp.
    if (at == std::string::npos) continue;
    // The event is taken without its line break, and the increment then leaves the position at the
    // start of the next line.
    const std::string event = text.substr(0, at++);
    // The closing bracket in "stream_id=0>" ties the test to frame lines of the connection itself.
    // Header field lines write the stream in round brackets, as in "recv (stream_id=13)", and so
    // pass.
    const bool kept = event.rfind("recv ", 0) == 0 && event.find("stream_id=0>") == std::string::npos &&
                      event.find("WINDOW_UPDATE") == std::string::npos && event.find("RST_STREAM") == std::string::npos;
    if (kept) shown += event + "\n";
    // The frame's own lines, indented; then whatever the body brought.
    while (text.compare(at, 10, std::string(10, ' ')) == 0) {
      // A last line without a break runs to the end of the segment. The position therefore never
      // passes the end of the text, where compare would throw instead of reporting a mismatch.
      const std::size_t next = text.find('\n', at);
      const std::size_t stop = next == std::string::npos ? text.size() : next + 1;
      // The indented lines of a dropped event are stepped over as well; otherwise they would be
      // taken for body text below.
      if (kept) shown += text.substr(at, stop - at);
      at = stop;
    }
    // Body bytes carry no stamp of their own, so they land behind whichever event was logged
    // before them. They are kept even when that event was dropped. The bar marks where a piece
    // ends, which makes a trailing newline in the body visible.
    if (at < text.size()) shown += "body: " + text.substr(at) + "|\n";
  }
  // Ties the time to the length of the DATA frame that carried it. The middle group cannot cross a
  // "<", so it reaches just the next frame line, and $1 puts the text between back unchanged.
  static const std::regex time(R"("time":"[^"]*"([^<]*)recv DATA frame <length=[0-9]+)");
  static const std::regex length(R"(content-length: [0-9]+\n)");
  const std::string masked = std::regex_replace(shown, time, R"("time":"T"$1recv DATA frame <length=N)");
  // The content-length is masked only when a time was found. The append reply becomes
  // "content-length: N", while /healthz is still held to exactly 11. Lengths of HEADERS frames
  // stay exact in both.
  return masked == shown ? shown : std::regex_replace(masked, length, "content-length: N\n");
}

// Whether the pool "p" was made.
bool created_pool(const Server& server) {
  // The 12 must equal the byte count of {"pool":"p"}; change both together.
  const std::string create = "POST /v0/pools HTTP/1.1\r\n" + kReplyHost + kReplyClose +
                             "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"pool\":\"p\"}";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // leaves the rest of the reply unchecked.
  return reply_exchange(server, create).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// One row of the HTTP/2 table: args are extra nghttp options for the request, and shown is the
// expected result of received_stream.
struct Http2ReplyCase {
  const char* name;
  std::vector<std::string> args;
  std::string path;
  std::string shown;
};

}  // namespace

TEST(ServeReplyBytes, EveryReplyIsTheBytesTheServerHasAlwaysSent) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  // One stored message for the streamed replies.
  ASSERT_TRUE(created_pool(server));
  // This has to be the pool's first message, since kMessageLine expects seq 1. The table's own
  // append is refused with 413, so the pool still holds just this message when the tails read it.
  // The 16 is the length of {"data":{"n":1}}.
  const std::string append = "POST /v0/pools/p/append HTTP/1.1\r\n" + kReplyHost + kReplyClose +
                             "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"data\":{\"n\":1}}";
  ASSERT_EQ(reply_exchange(server, append).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // Left without its blank line so that cases can add fields before ending the header. The tail
  // line likewise stops before the protocol version, which lets one path serve both HTTP/1.1 and
  // HTTP/1.0.
  const std::string get = "GET /healthz HTTP/1.1\r\n" + kReplyHost;
  const std::string tail = "GET /v0/pools/p/tail?since_seq=0&max=1 ";
  // Every case must lead to a close, or reply_exchange would not see its end. That comes from
  // "Connection: close" on the last request, from HTTP/1.0 without keep-alive, or from a refusal
  // that closes by itself, as with 413, 400, 431 and 501.
  const std::vector<ReplyCase> cases = {
      {"get_close", get + kReplyClose + "\r\n", kHealthy + "connection: close\r\n\r\n{\"ok\":true}"},
      {"head_close", "HEAD /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n", kHealthy + "connection: close\r\n\r\n"},
      {"pipelined_keep_alive_then_close",
       get + "\r\nGET /nope HTTP/1.1\r\n" + kReplyHost + "\r\nHEAD /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       kHealthy + "\r\n{\"ok\":true}" +
           "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n\r\n"
           "no route for this path\n" +
           kHealthy + "connection: close\r\n\r\n"},
      {"http10_closes", "GET /healthz HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n"
       "connection: close\r\n\r\n{\"ok\":true}"},
      {"http10_keep_alive", "GET /healthz HTTP/1.0\r\n" + kReplyHost + "Connection: keep-alive\r\n\r\n" + get + kReplyClose + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n"
       "connection: keep-alive\r\n\r\n{\"ok\":true}" +
           kHealthy + "connection: close\r\n\r\n{\"ok\":true}"},
      {"not_found_http10", "GET /nope HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n"
       "connection: close\r\n\r\nno route for this path\n"},
      {"method_not_allowed", "DELETE /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\nallow: GET, HEAD\r\n"
       "content-length: 33\r\nconnection: close\r\n\r\nmethod not allowed for this path\n"},
      {"guard_refusal", "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n" + kReplyClose + "\r\n",
       "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 74\r\n"
       "connection: close\r\n\r\n{\"error\":{\"kind\":\"Permission\",\"message\":\"untrusted local request origin\"}}"},
      {"body_over_the_limit",
       "POST /v0/pools/p/append HTTP/1.1\r\n" + kReplyHost + "Content-Type: application/json\r\nContent-Length: 999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 56\r\n"
       "connection: close\r\n\r\nFailed to buffer the request body: length limit exceeded"},
      {"not_http", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"header_too_large", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"coding_not_implemented", "POST /healthz HTTP/1.1\r\n" + kReplyHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"streamed_then_pipelined", tail + "HTTP/1.1\r\n" + kReplyHost + "\r\n" + get + kReplyClose + "\r\n",
       kTailHead + "transfer-encoding: chunked\r\n\r\nN\r\n" + kMessageLine + "\r\n0\r\n\r\n" + kHealthy +
           "connection: close\r\n\r\n{\"ok\":true}"},
      {"streamed_close", tail + "HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       kTailHead + "transfer-encoding: chunked\r\nconnection: close\r\n\r\nN\r\n" + kMessageLine + "\r\n0\r\n\r\n"},
      {"streamed_http10_to_the_close", tail + "HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/jsonl\r\ntarnwick-version: 0\r\nconnection: close\r\n\r\n" +
           kMessageLine},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own connection but shares the server, and a mismatch does not stop the
    // remaining cases.
    EXPECT_EQ(reply_masked(reply_exchange(server, c.request)), c.reply);
  }
}

TEST(ServeReplyBytes, EveryHttp2ReplyIsWhatTheServerHasAlwaysSent) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(created_pool(server));
  // nghttp takes a request body from a file, so both bodies are written to disk first.
  const std::filesystem::path message = env.pools() / "message.json";
  const std::filesystem::path huge = env.pools() / "huge.json";
  {
    // Each stream is a temporary that closes at the end of its statement, so the contents are
    // written out before nghttp opens the file.
    std::ofstream(message) << R"({"data":{"n":1}})";
    std::ofstream(huge) << std::string(3 * 1024 * 1024, ' ');
  }
  // Ends with the option that takes the body file, so the path must be the next argument added.
  const std::vector<std::string> json{"-H", "content-type: application/json", "-d"};
  // Takes its first list by value and returns the extended copy, which leaves json unchanged for
  // its second use.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The order matters: "append" stores the message with seq 1 that "streamed" reads later, and the
  // oversized body between them is refused. HEAD shows flags 0x05, the sum of END_HEADERS (0x04)
  // and END_STREAM (0x01), because no DATA frame follows. In "large_body" the 22416 bytes split
  // into 16384, HTTP/2's default frame limit, and 6032; a change to that script's size changes
  // these figures.
  const std::vector<Http2ReplyCase> cases = {
      {"get", {}, "/healthz",
       "recv (stream_id=13) :status: 200\n"
       "recv (stream_id=13) content-type: application/json\n"
       "recv (stream_id=13) tarnwick-version: 0\n"
       "recv (stream_id=13) content-length: 11\n"
       "recv HEADERS frame <length=35, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: {\"ok\":true}|\n"
       "recv DATA frame <length=11, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"head", {"-H", ":method: HEAD"}, "/healthz",
       "recv (stream_id=13) :status: 200\n"
       "recv (stream_id=13) content-type: application/json\n"
       "recv (stream_id=13) tarnwick-version: 0\n"
       "recv (stream_id=13) content-length: 11\n"
       "recv HEADERS frame <length=35, flags=0x05, stream_id=13>\n"
       "          ; END_STREAM | END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"},
      {"not_found", {}, "/nope",
       "recv (stream_id=13) :status: 404\n"
       "recv (stream_id=13) content-type: text/plain; charset=utf-8\n"
       "recv (stream_id=13) content-length: 23\n"
       "recv HEADERS frame <length=26, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: no route for this path\n|\n"
       "recv DATA frame <length=23, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"method_not_allowed", {"-H", ":method: DELETE"}, "/healthz",
       "recv (stream_id=13) :status: 405\n"
       "recv (stream_id=13) content-type: text/plain; charset=utf-8\n"
       "recv (stream_id=13) allow: GET, HEAD\n"
       "recv (stream_id=13) content-length: 33\n"
       "recv HEADERS frame <length=40, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: method not allowed for this path\n|\n"
       "recv DATA frame <length=33, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"guard_refusal", {"-H", ":authority: evil.example"}, "/healthz",
       "recv (stream_id=13) :status: 403\n"
       "recv (stream_id=13) content-type: application/json\n"
       "recv (stream_id=13) tarnwick-version: 0\n"
       "recv (stream_id=13) content-length: 74\n"
       "recv HEADERS frame <length=39, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: {\"error\":{\"kind\":\"Permission\",\"message\":\"untrusted local request origin\"}}|\n"
       "recv DATA frame <length=74, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"two_authorities", {"-H", "host: evil.example"}, "/healthz",
       "recv (stream_id=13) :status: 400\n"
       "recv (stream_id=13) content-length: 0\n"
       "recv HEADERS frame <length=5, flags=0x05, stream_id=13>\n"
       "          ; END_STREAM | END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"},
      {"append", with(json, {message.string()}), "/v0/pools/p/append",
       "recv (stream_id=13) :status: 200\n"
       "recv (stream_id=13) content-type: application/json\n"
       "recv (stream_id=13) tarnwick-version: 0\n"
       "recv (stream_id=13) content-length: N\n"
       "recv HEADERS frame <length=35, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: {\"message\":{\"data\":{\"n\":1},\"meta\":{\"tags\":[]},\"seq\":1,\"time\":\"T\"}}|\n"
       "recv DATA frame <length=N, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"body_over_the_limit", with(json, {huge.string()}), "/v0/pools/p/append",
       "recv (stream_id=13) :status: 413\n"
       "recv (stream_id=13) content-type: text/plain; charset=utf-8\n"
       "recv (stream_id=13) content-length: 56\n"
       "recv HEADERS frame <length=30, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: Failed to buffer the request body: length limit exceeded|\n"
       "recv DATA frame <length=56, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      {"streamed", {}, "/v0/pools/p/tail?since_seq=0&max=1",
       "recv (stream_id=13) :status: 200\n"
       "recv (stream_id=13) content-type: application/jsonl\n"
       "recv (stream_id=13) tarnwick-version: 0\n"
       "recv HEADERS frame <length=31, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "body: {\"data\":{\"n\":1},\"meta\":{\"tags\":[]},\"seq\":1,\"time\":\"T\"}\n|\n"
       "recv DATA frame <length=N, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
      // A body of more than one frame, in frames of the largest size.
      {"large_body", {"-n", "-w", "30", "-W", "30"}, "/ui/assets/common.js",
       "recv (stream_id=13) :status: 200\n"
       "recv (stream_id=13) content-type: text/javascript; charset=utf-8\n"
       "recv (stream_id=13) x-content-type-options: nosniff\n"
       "recv (stream_id=13) cache-control: no-store\n"
       "recv (stream_id=13) content-length: 22416\n"
       "recv HEADERS frame <length=64, flags=0x04, stream_id=13>\n"
       "          ; END_HEADERS\n"
       "          (padlen=0)\n"
       "          ; First response header\n"
       "recv DATA frame <length=16384, flags=0x00, stream_id=13>\n"
       "recv DATA frame <length=6032, flags=0x01, stream_id=13>\n"
       "          ; END_STREAM\n"},
  };
  for (const Http2ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's options go between the common ones and the URL. The -v option produces the log
    // that received_stream reads, and -t 20 bounds the wait if a reply never ends.
    const Outcome got = run_program("nghttp", with(with({"-v", "-t", "20"}, c.args), {server.local_url(c.path)}));
    EXPECT_EQ(got.code, 0) << got.err;
    std::string shown = received_stream(got.out);
    // A streamed body's end may come with its last piece or after it, as
    // the producer's timing has it: an empty last frame is the same end.
    if (c.path.find("/tail") != std::string::npos) {
      // Removes the first frame's line ending together with the empty frame's line. The END_STREAM
      // line that followed the empty frame then stands under the data frame, exactly as when the
      // end came with the data.
      static const std::regex apart(
          "flags=0x00, stream_id=13>\nrecv DATA frame <length=0, flags=0x01, stream_id=13>\n");
      shown = std::regex_replace(shown, apart, "flags=0x01, stream_id=13>\n");
    }
    EXPECT_EQ(shown, c.shown);
  }
  // Replies after the first on one connection: their header blocks are
  // smaller by what the first left in the HPACK table.
  const Outcome sequential = run_program("h2load", {"-n", "3", "-c", "1", "-m", "1", server.local_url("/healthz")});
  std::string traffic;
  std::istringstream lines(sequential.out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the two lines that do not depend on speed. If h2load printed neither, the text stays
    // empty and the comparison fails.
    if (line.rfind("traffic:", 0) == 0 || line.rfind("status codes:", 0) == 0) traffic += line + "\n";
  }
  EXPECT_EQ(traffic,
            "status codes: 3 2xx, 0 3xx, 0 4xx, 0 5xx\n"
            "traffic: 162B (162) total, 51B (51) headers (space savings 76.06%), 33B (33) data\n");
}

}  // namespace tarnwick::testing
