/*
 * Tests read_lite3_frames, which reads a prefix and then length-prefixed frames, and
 * read_lite3_raw, which takes the whole input as one payload. Scripted bytes go through an
 * InputReader, each payload must pass fake_check, and a collecting sink keeps what was accepted.
 * In builds without AddressSanitizer the file also replaces the global operator new and delete for
 * the whole program, so that one test can measure the largest allocation made during a read.
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include "fixtures.hpp"

// The largest single allocation made while tracking is on, to see what a
// hostile frame header costs. The sanitizer runtime owns operator new, so
// the count exists only in the plain build.
#if !defined(__SANITIZE_ADDRESS__)
#define TARNWICK_COUNT_ALLOCATIONS 1
namespace {
// Off except around the measured call, so allocations by the test framework and by the setup do
// not count.
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed)) g_largest = n;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must be replaced along with operator new: the memory comes from malloc and has to go
// back through free. The default array forms forward to these functions.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace tarnwick::cli {
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::Status;
using core::fail;

using api::Lite3FrameHeader;

namespace {

using testing::bytewise;
using testing::Collected;
using testing::collecting;
using testing::message_of;
using testing::ScriptedSource;

// Stands in for the stored-message check: payloads starting with 0x06 pass.
Status fake_check(std::span<const std::uint8_t> p) {
  // The empty test comes first because p[0] does not exist for a zero-length payload.
  if (p.empty() || p[0] != 0x06) return fail(ErrorKind::Corrupt, "root is not object");
  return {};
}

// Builds the 20-byte header, 8 bytes of seq, 8 of time and 4 of length, each with the highest byte
// first, and appends the payload. A seq of 1 becomes seven zero bytes and then 0x01. Passing
// `length` announces a size other than the payload's own, for truncated and oversized frames.
std::string frame(std::uint64_t seq, std::uint64_t time, std::string payload, std::optional<std::uint32_t> length = {}) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(seq >> (8 * i)));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(time >> (8 * i)));
  std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + payload;
}

// Ten bytes: the hex escape ends at `p`, which is not a hex digit. A text starting with a to f
// would be absorbed into the escape.
const std::string kPayloadA = "\x06payload-a";
const std::string kPayloadB = "\x06payload-b";

// Passes false for the prefix flag, so `input` has to start with the stream prefix itself.
Result<std::uint64_t> frames(const std::string& input, Collected& seen, bool one_byte_reads = false,
                             StreamLimits limits = {}) {
  ScriptedSource src(one_byte_reads ? bytewise(input) : std::vector<std::optional<std::string>>{input});
  InputReader in(src);
  return read_lite3_frames(in, false, collecting(seen), fake_check, limits);
}

TEST(Lite3Frames, ReadsPayloadsWithTheirHeaders) {
  const std::string input = "TWK1" + frame(1, 2, kPayloadA) + frame(0xFFFFFFFFFFFFFFFF, 7, kPayloadB);
  for (bool one_byte_reads : {false, true}) {
    Collected seen;
    auto r = frames(input, seen, one_byte_reads);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 2u);
    ASSERT_EQ(seen.lite3.size(), 2u);
    EXPECT_EQ(std::string(seen.lite3[0].payload.begin(), seen.lite3[0].payload.end()), kPayloadA);
    EXPECT_EQ(seen.lite3[0].seq, 1u);
    EXPECT_EQ(seen.lite3[0].time, 2u);
    EXPECT_EQ(seen.lite3[1].seq, 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(seen.lite3[1].time, 7u);
    // The second payload starts at stream offset 54: 4 bytes of prefix, a 30-byte frame and a
    // 20-byte header. That is not a multiple of 4, so its alignment in memory cannot simply follow
    // from its place in the stream.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(seen.lite3[1].payload.data()) % 4, 0u);
  }
}

TEST(Lite3Frames, EndsCleanlyOnlyAtAFrameBoundary) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t delivered;
    const char* error;
  };
  // 30 bytes, a 20-byte header and 10 of payload. The first 10 bytes therefore end inside the
  // header, and the first 24 end four bytes into the payload, which gives the two different errors
  // below.
  const std::string one = frame(1, 2, kPayloadA);
  const std::vector<Case> cases = {
      {"empty stream", "", 0, nullptr},
      {"prefix alone", "TWK1", 0, nullptr},
      {"other prefix", "TWK2" + one, 0, "invalid Lite3 stream prefix"},
      {"half a prefix", "TW", 0, "incomplete Lite3 frame"},
      {"ten bytes of a header", "TWK1" + one + one.substr(0, 10), 1, "incomplete Lite3 frame"},
      {"inside a payload", "TWK1" + one + one.substr(0, 24), 1, "incomplete Lite3 payload"},
      {"zero-length payload", "TWK1" + frame(1, 2, ""), 0, "root is not object"},
      {"refused payload", "TWK1" + one + frame(3, 4, "junk"), 1, "root is not object"},
      // The largest length is accepted; a stream that then ends is short.
      {"length at the limit", "TWK1" + frame(1, 2, "\x06", 0x10000000), 0, "incomplete Lite3 payload"},
      {"length over the limit", "TWK1" + frame(1, 2, "\x06", 0x10000001), 0, "Lite3 payload exceeds 256 MiB"},
  };
  for (const auto& c : cases) {
    for (bool one_byte_reads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_byte_reads ? " (bytewise)" : ""));
      Collected seen;
      auto r = frames(c.input, seen, one_byte_reads);
      EXPECT_EQ(seen.total(), c.delivered);
      // A null `error` means the stream must succeed, with a count equal to the messages
      // delivered.
      if (!c.error) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.delivered);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.error);
    }
  }
}

TEST(Lite3Frames, ShortReadsCarryTheReadFailure) {
  Collected seen;
  // substr applies to the frame alone: 25 bytes are the header and 5 of the 10 payload bytes, and
  // then the read fails.
  ScriptedSource src({"TWK1" + frame(1, 2, kPayloadA).substr(0, 25), std::nullopt});
  InputReader in(src);
  auto r = read_lite3_frames(in, false, collecting(seen), fake_check);
  ASSERT_FALSE(r);
  // The short frame decides the kind and message, while the failed read stays attached as the
  // source.
  EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(message_of(r.error()), "incomplete Lite3 payload");
  // The cast gives null both for a missing source and for one of another type, so the next line
  // covers both.
  auto* io = dynamic_cast<const IoCause*>(r.error().source().get());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code(), EIO);

  // A failure at a frame boundary is a read failure, not a short frame.
  ScriptedSource at_boundary({"TWK1", std::nullopt});
  InputReader in2(at_boundary);
  auto r2 = read_lite3_frames(in2, false, collecting(seen), fake_check);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::Io);
  EXPECT_EQ(message_of(r2.error()), "failed to read message input");
}

#if defined(TARNWICK_COUNT_ALLOCATIONS)
TEST(Lite3Frames, HugeAnnouncedPayloadCostsOnlyWhatArrives) {
  // A hostile header announces the full limit and sends 100 KiB.
  Collected seen;
  // The payload sent is 102401 bytes, against an announced 268435456.
  ScriptedSource src({"TWK1" + frame(1, 2, "\x06" + std::string(100 * 1024, 'x'), 0x10000000), std::nullopt});
  InputReader in(src);
  // Reset before tracking starts, and tracking stops before the assertions, so the figure covers
  // only the read.
  g_largest = 0;
  g_track = true;
  auto r = read_lite3_frames(in, false, collecting(seen), fake_check);
  g_track = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "incomplete Lite3 payload");
  // Reserving the announced 256 MiB at once would exceed this bound 1024 times over; the bound
  // leaves room for a buffer that grows with the bytes received.
  EXPECT_LE(g_largest.load(), std::size_t{256 * 1024});
}
#endif

TEST(Lite3Frames, PrefixAlreadyConsumedAndSinkFailure) {
  Collected seen;
  ScriptedSource src({frame(1, 2, kPayloadA) + frame(3, 4, kPayloadB)});
  InputReader in(src);
  // The true flag says the prefix is already taken, so the input starts directly with a frame
  // header. The sink refuses the second message and keeps the first.
  auto r = read_lite3_frames(in, true, collecting(seen, 2), fake_check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(seen.lite3.size(), 1u);
}

TEST(Lite3Raw, OnePayloadThroughTheEndOfInput) {
  StreamLimits limits;
  limits.lite3_payload = 16;
  struct Case {
    std::string input;
    std::size_t delivered;
    const char* error;
  };
  // With the limit at 16, a marker byte and 15 more just fit, and one more byte is refused. The
  // message says 256 MiB whatever limit is set. Empty input succeeds with no message, although
  // fake_check refuses an empty payload, unlike a zero-length frame, which fails.
  const std::vector<Case> cases = {
      {"", 0, nullptr},
      {kPayloadA, 1, nullptr},
      {"\x06" + std::string(15, 'x'), 1, nullptr},
      {"\x06" + std::string(16, 'x'), 0, "Lite3 payload exceeds 256 MiB"},
      {"junk", 0, "root is not object"},
  };
  for (const auto& c : cases) {
    for (bool one_byte_reads : {false, true}) {
      SCOPED_TRACE(c.input + (one_byte_reads ? " (bytewise)" : ""));
      ScriptedSource src(one_byte_reads ? bytewise(c.input) : std::vector<std::optional<std::string>>{c.input});
      InputReader in(src);
      Collected seen;
      auto r = read_lite3_raw(in, collecting(seen), fake_check, limits);
      EXPECT_EQ(seen.total(), c.delivered);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(message_of(r.error()), c.error);
      } else {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.delivered);
        // An input that delivers nothing leaves lite3 empty, so its first element may only be read
        // here.
        if (c.delivered) {
          EXPECT_EQ(std::string(seen.lite3[0].payload.begin(), seen.lite3[0].payload.end()), c.input);
          // Raw input has no header to take these from, so both must be zero.
          EXPECT_EQ(seen.lite3[0].seq, 0u);
          EXPECT_EQ(seen.lite3[0].time, 0u);
        }
      }
    }
  }
}

TEST(Lite3Stream, PoolLimitRefusesLongerPayloadsBeforeTheirBytes) {
  StreamLimits limits;
  limits.pool_payload = 4;
  // The first chunk is 5 bytes against a limit of 4, enough to refuse the payload without asking
  // for the next chunk.
  ScriptedSource raw({"\x06xxxx", "more", "more"});
  InputReader in(raw);
  Collected seen;
  auto r = read_lite3_raw(in, collecting(seen), fake_check, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "message is larger than the pool can store");
  EXPECT_EQ(raw.reads, 1u);
  auto header = Lite3FrameHeader{1, 0, 5}.encode();
  // The header and its payload are in separate chunks, so a single read shows that the announced
  // length of 5 alone caused the refusal.
  ScriptedSource framed({std::string("TWK1") + std::string(reinterpret_cast<const char*>(header.data()), header.size()),
                         "\x06xxxx"});
  InputReader in2(framed);
  r = read_lite3_frames(in2, false, collecting(seen), fake_check, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "message is larger than the pool can store");
  EXPECT_EQ(framed.reads, 1u);
  EXPECT_EQ(seen.total(), 0u);
}

TEST(Lite3Raw, OversizedStreamIsNotReadToItsEnd) {
  StreamLimits limits;
  // The same 5-byte chunk as in the pool limit test, now over the format's own limit, which has a
  // different message.
  limits.lite3_payload = 4;
  ScriptedSource src({"\x06xxxx", "more", "more"});
  InputReader in(src);
  Collected seen;
  auto r = read_lite3_raw(in, collecting(seen), fake_check, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "Lite3 payload exceeds 256 MiB");
  EXPECT_EQ(src.reads, 1u);
}

}  // namespace
}  // namespace tarnwick::cli
