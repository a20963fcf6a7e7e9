/*
 * Pins down the on-disk layout of a pool file: a 4096-byte header page, an index of 16-byte
 * entries, then a ring that fills the rest. Most tests build a known good header or frame, change
 * one or two things in a copy, and compare the exact error text. Decoding and validating are
 * separate steps: parsing a page or a frame checks its size, its identifying fields and, for a
 * frame, its state, while geometry and lengths are judged by the validate calls afterwards. The
 * order of the checks is part of what is tested, so moving one check ahead of another can fail a
 * test even when both remain. Little is shared between tests beyond two small helpers that turn a
 * struct into bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/ring_layout.hpp"

namespace tarnwick {
using core::ErrorKind;
using core::FrameHeader;
using core::FrameState;
using core::PoolHeader;
using core::build_header;
using core::decode_frame_header;
using core::default_index_capacity;
using core::encode_frame_header;
using core::frame_length;
using core::header_update_left;
using core::kHeaderFieldsEnd;
using core::kHeaderPageSize;
using core::kHeaderStagedFields;
using core::kHeaderUpdateEnd;
using core::kHeaderUpdateMarkOffset;
using core::kHeaderUpdatePending;
using core::load_u32;
using core::load_u64;
using core::max_payload_len;
using core::moving_fields;
using core::parse_header;
using core::peek_header_newest_seq;
using core::store_header_fields;
using core::store_u32;
using core::store_u64;
using core::unsupported_version_error;
using core::validate_frame_header;
using core::validate_header;
using core::wrap_marker_header;

namespace {

// The expected values fit the smallest of three limits: one entry per 256 bytes of file, 65,536
// entries, and the 16-byte entries that fit once 4096 header bytes and 1024 ring bytes are set
// aside. For 8192 bytes the first limit gives 32, while for 5136 bytes the room gives (5136 -
// 5120) / 16 = 1.
TEST(DefaultIndexCapacity, FollowsTheSizeRule) {
  struct Case {
    std::uint64_t file_size;
    std::uint32_t capacity;
  };
  for (auto c : std::vector<Case>{{0, 0},
                                  {255, 0},
                                  {256, 0},
                                  {5120, 0},
                                  {5136, 1},
                                  {8192, 32},
                                  {1'048'576, 4096},
                                  {16'777'216, 65'536},
                                  {1ull << 40, 65'536}}) {
    EXPECT_EQ(default_index_capacity({c.file_size, std::nullopt}), c.capacity) << c.file_size;
  }
  // An explicit zero is a request for no index and differs from nullopt, which asks for the size
  // rule. The request for 7 likewise wins over the 32 that the rule gives for 8192 bytes.
  EXPECT_EQ(default_index_capacity({1ull << 30, 0u}), 0u);
  EXPECT_EQ(default_index_capacity({8192, 7u}), 7u);
}

TEST(BuildHeader, PlacesTheRingAfterTheIndex) {
  auto h = build_header(1'048'576, 4096);
  ASSERT_TRUE(h);
  // 4096 entries of 16 bytes take 65,536 bytes, and adding the 4096-byte header page gives 69,632.
  EXPECT_EQ(h->ring_offset, 69'632u);
  EXPECT_EQ(h->ring_size, 1'048'576u - 69'632u);
  EXPECT_EQ(h->index_offset, 4096u);
  // The OR is zero only when every one of these fields is zero, so a single check covers them all.
  EXPECT_EQ(h->head | h->tail | h->tail_next | h->oldest_seq | h->newest_seq | h->reserved, 0u);
  EXPECT_EQ(build_header(16'777'216, 65'536)->ring_offset, 1'052'672u);
}

// The ring needs at least one byte. With one index entry the ring would start at 4096 + 16 = 4112,
// so a file of exactly 4112 bytes is refused and the hint names that number. With no index, 4097
// bytes is enough for this function.
TEST(BuildHeader, RefusesAFileWithNoRoomForTheRing) {
  auto h = build_header(4096, default_index_capacity({4096, std::nullopt}));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(h.error().message(), "file_size must exceed header and index size");
  EXPECT_EQ(h.error().hint(), "Choose a file size greater than 4096 bytes.");
  EXPECT_FALSE(h.error().path());
  EXPECT_EQ(build_header(4112, 1).error().hint(), "Choose a file size greater than 4112 bytes.");
  EXPECT_TRUE(build_header(4097, 0));
}

std::array<std::uint8_t, kHeaderPageSize> page_of(const PoolHeader& h) {
  // The page starts zeroed because storing the fields leaves the rest of it untouched, and the
  // tests rely on those bytes being zero: a nonzero byte in the staging area would look like an
  // update in progress.
  std::array<std::uint8_t, kHeaderPageSize> page{};
  store_header_fields(page.data(), h);
  return page;
}

TEST(HeaderPage, RoundTripsEveryFieldAtItsOffset) {
  // Each field gets a different value, so two fields swapped on the page could not go unnoticed.
  // The values do not form a possible file, and parse_header still accepts them, because it does
  // not check geometry.
  PoolHeader h{.file_size = 0x1111, .index_offset = 4096, .ring_offset = 0x3333, .ring_size = 0x4444,
               .reserved = 0x5555, .head = 0x6666, .tail = 0x7777, .tail_next = 0x8888, .oldest_seq = 0x9999,
               .newest_seq = 0xAAAA, .index_capacity = 0xBBBB};
  auto page = page_of(h);
  EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "TWKM");
  EXPECT_EQ(load_u32(&page[4]), 3u);
  EXPECT_EQ(page[8], 1);
  EXPECT_EQ(load_u64(&page[0x10]), 0x1111u);
  EXPECT_EQ(load_u32(&page[0x20]), 0xBBBBu);
  EXPECT_EQ(load_u64(&page[0x38]), 0x5555u);
  EXPECT_EQ(load_u64(&page[0x60]), 0xAAAAu);
  for (std::size_t i = kHeaderFieldsEnd; i < page.size(); ++i) ASSERT_EQ(page[i], 0) << i;
  auto back = parse_header(page);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

// A header update in progress: values staged at 0x70 count only once the
// mark at 0x68 says they are complete.
TEST(HeaderPage, StagedValuesCountOnlyUnderTheMark) {
  const PoolHeader h = *build_header(8192, 32);
  // Only the five fields that move as the ring is written differ between the two headers. The
  // file's geometry stays the same, so staging these five is enough to rebuild the whole of next.
  PoolHeader next = h;
  next.head = 160;
  next.tail = 80;
  next.tail_next = 160;
  next.oldest_seq = 2;
  next.newest_seq = 3;
  auto page = page_of(h);
  EXPECT_FALSE(header_update_left(page.data()));
  EXPECT_EQ(peek_header_newest_seq(page.data()), 0u);

  const auto values = moving_fields(next);
  // Staged values with no mark count as a leftover but not as data. header_update_left reports
  // them while both readers still return the old header, so a writer that stops at this point has
  // changed nothing a reader sees.
  for (std::size_t i = 0; i < values.size(); ++i) store_u64(&page[kHeaderStagedFields + 8 * i], values[i]);
  EXPECT_TRUE(header_update_left(page.data()));
  EXPECT_EQ(*parse_header(page), h);
  EXPECT_EQ(peek_header_newest_seq(page.data()), 0u);

  // Storing the mark is the single step that switches both readers to the staged values. It has to
  // come after all of them, or a reader could take a half-written set.
  store_u64(&page[kHeaderUpdateMarkOffset], kHeaderUpdatePending);
  EXPECT_EQ(*parse_header(page), next);
  EXPECT_EQ(peek_header_newest_seq(page.data()), 3u);

  // Any other mark is not one: the fields stand.
  store_u64(&page[kHeaderUpdateMarkOffset], kHeaderUpdatePending ^ 1);
  EXPECT_EQ(*parse_header(page), h);
  // With the mark and the last word of the area cleared, other staged words are still nonzero and
  // must be reported, so looking at the two ends of the area is not enough.
  store_u64(&page[kHeaderUpdateMarkOffset], 0);
  store_u64(&page[kHeaderUpdateEnd - 8], 0);
  EXPECT_TRUE(header_update_left(page.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&kHeaderUpdatePending), 8), "TWKMPEND");
}

// The order is size, magic, version, byte order. Each bad page is built so that a later check
// would fail too, or so that only the check under test can fail.
TEST(ParseHeader, ChecksInOrder) {
  PoolHeader h = *build_header(8192, 32);
  auto good = page_of(h);
  EXPECT_EQ(parse_header(std::span(good).first(4095)).error().message(), "header too small");

  auto bad_magic = good;
  bad_magic[0] = 'X';
  store_u32(&bad_magic[4], 2);  // magic is checked before the version
  EXPECT_EQ(parse_header(bad_magic).error().message(), "bad magic");

  auto v2 = good;
  store_u32(&v2[4], 2);
  v2[8] = 2;  // version is checked before the byte-order flag
  // An unknown version is a Usage error, unlike the Corrupt kind given for a wrong byte-order
  // flag, so callers can tell an unsupported format from a damaged file.
  auto e = parse_header(v2).error();
  EXPECT_EQ(e.kind(), ErrorKind::Usage);
  EXPECT_EQ(e.message(), unsupported_version_error(2).message());

  auto endian = good;
  endian[8] = 2;
  EXPECT_EQ(parse_header(endian).error().message(), "unsupported endianness");
  EXPECT_EQ(parse_header(endian).error().kind(), ErrorKind::Corrupt);

  std::array<std::uint8_t, kHeaderPageSize> zeros{};
  EXPECT_EQ(parse_header(zeros).error().message(), "bad magic");
}

TEST(ValidateHeader, RulesInTheirFixedOrder) {
  const PoolHeader base = *build_header(8192, 32);  // ring at 4608, 3584 bytes
  ASSERT_TRUE(validate_header(base, 8192));
  struct Case {
    const char* message;
    std::function<void(PoolHeader&)> edit;
    std::uint64_t expected_len = 8192;
  };
  // Some rows sit on an edge. A file size of 0 is refused even when it equals the expected length.
  // With 31 entries the ring should start at 4592, not 4608. A ring size near 2^64 makes offset
  // plus size wrap round to 4507. An offset equal to the ring size is already out of range, and an
  // offset of 12 is in range but not a multiple of 8.
  std::vector<Case> cases{
      {"invalid file size", [](PoolHeader&) {}, 8193},
      {"invalid file size", [](PoolHeader& h) { h.file_size = 0; }, 0},
      // Each case also breaks a later rule, to show the earlier one wins.
      {"invalid index offset", [](PoolHeader& h) { h.index_offset = 4095; h.ring_size = 0; }},
      {"invalid ring offset", [](PoolHeader& h) { h.ring_offset = 4000; h.head = 1; }},
      {"ring offset mismatch", [](PoolHeader& h) { h.index_capacity = 31; h.ring_size = 0; }},
      {"ring bounds mismatch", [](PoolHeader& h) { h.ring_size -= 8; h.head = 3; }},
      {"ring bounds mismatch", [](PoolHeader& h) { h.ring_size = ~0ull - 100; }},
      {"header offset out of range", [](PoolHeader& h) { h.tail_next = h.ring_size; }},
      {"header offset out of range", [](PoolHeader& h) { h.head = h.ring_size + 4; }},
      {"header offset not aligned", [](PoolHeader& h) { h.head = 12; h.oldest_seq = 5; h.newest_seq = 1; }},
      {"seq bounds inverted", [](PoolHeader& h) { h.oldest_seq = 5; h.newest_seq = 4; h.head = 8; }},
      {"empty header offsets mismatch", [](PoolHeader& h) { h.head = h.tail = 64; }},
  };
  for (const auto& c : cases) {
    PoolHeader h = base;
    c.edit(h);
    auto r = validate_header(h, c.expected_len);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_FALSE(r.error().path() || r.error().hint() || r.error().offset());
  }

  // An empty ring may rest at any aligned offset as long as head, tail and tail_next agree. Once
  // the sequence numbers are set, as in the second header, tail_next may differ from an equal head
  // and tail.
  PoolHeader empty_elsewhere = base;
  empty_elsewhere.head = empty_elsewhere.tail = empty_elsewhere.tail_next = 64;
  EXPECT_TRUE(validate_header(empty_elsewhere, 8192));
  PoolHeader retained = base;
  retained.oldest_seq = retained.newest_seq = 3;
  retained.tail_next = 80;
  EXPECT_TRUE(validate_header(retained, 8192));
}

TEST(ValidateHeader, ZeroRingPassesEarlierRules) {
  // Here 4096 + 0 entries matches the ring offset and 4096 + 0 bytes matches the file size, so the
  // earlier rules pass. The zero-size rule must run before the range rule, since an offset of 0 is
  // not below a size of 0.
  PoolHeader h{.file_size = 4096, .index_offset = 4096, .ring_offset = 4096, .ring_size = 0};
  EXPECT_EQ(validate_header(h, 4096).error().message(), "ring size is zero");
}

std::array<std::uint8_t, 64> frame_bytes(const FrameHeader& f) {
  std::array<std::uint8_t, 64> b{};
  encode_frame_header(b.data(), f);
  return b;
}

TEST(FrameHeader, DecodesAndValidates) {
  // payload_len_inv holds the bitwise complement of payload_len, so the two XOR to all ones.
  // Damage to one of them shows up before the length is used.
  FrameHeader f{.seq = 7, .time = 1234500, .flags = 0, .header_len = 64, .payload_len = 100,
                .payload_len_inv = ~100u, .reserved = 0, .state = FrameState::Committed};
  auto bytes = frame_bytes(f);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "FRM1");
  auto d = decode_frame_header(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 7u);
  EXPECT_EQ(d->time, 1234500u);
  EXPECT_EQ(d->payload_len, 100u);
  EXPECT_EQ(d->state, FrameState::Committed);
  EXPECT_TRUE(validate_frame_header(*d, 1000));

  auto wrap = frame_bytes(wrap_marker_header());
  auto w = decode_frame_header(wrap);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, FrameState::WrapMarker);
  // A wrap marker must validate even in a 64-byte ring, where max_payload_len is 0.
  EXPECT_TRUE(validate_frame_header(*w, 64));
}

TEST(FrameHeader, RulesInOrder) {
  const FrameHeader good{.header_len = 64, .payload_len = 100, .payload_len_inv = ~100u,
                         .state = FrameState::Committed};
  auto bytes = frame_bytes(good);
  EXPECT_EQ(decode_frame_header(std::span(bytes).first(63)).error().message(), "frame header too small");
  // The state is made invalid as well, to show that the magic is checked first.
  auto magic = bytes;
  magic[3] = '2';
  store_u32(&magic[4], 9);
  EXPECT_EQ(decode_frame_header(magic).error().message(), "bad frame magic");
  auto state = bytes;
  store_u32(&state[4], 4);
  EXPECT_EQ(decode_frame_header(state).error().message(), "invalid frame state");
  store_u32(&state[4], 0);
  EXPECT_TRUE(decode_frame_header(state));

  struct Case {
    const char* message;
    std::function<void(FrameHeader&)> edit;
    std::uint64_t ring_size = 1000;
  };
  // In a 1000-byte ring the limit is 928, so 929 is the first length refused. The last row leaves
  // the good frame alone and shrinks the ring to 100 bytes, where only 28 payload bytes fit.
  for (const auto& c : std::vector<Case>{
           {"unexpected header length", [](FrameHeader& f) { f.header_len = 72; f.payload_len_inv = 0; }},
           {"payload length xor mismatch", [](FrameHeader& f) { f.payload_len_inv = 0; f.payload_len = 5000; }},
           {"payload length exceeds max", [](FrameHeader& f) { f.payload_len = 929; f.payload_len_inv = ~929u; }},
           {"payload length exceeds max", [](FrameHeader&) {}, 100},
       }) {
    FrameHeader f = good;
    c.edit(f);
    auto r = validate_frame_header(f, c.ring_size);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  }
}

// A frame is a 64-byte header, the payload and an 8-byte marker, rounded up to a multiple of 8.
// For 100 bytes that is 172, rounded to 176. The payload limit is the ring size less 72, and it
// stays at 0 for rings of 72 bytes or less instead of wrapping below zero. For a ring of 2^30
// bytes a lower ceiling applies.
TEST(FrameGeometry, LengthsAndLimits) {
  EXPECT_EQ(frame_length(1), 80u);   // marker at 65, 7 bytes of slack
  EXPECT_EQ(frame_length(8), 80u);   // marker at 72, no slack
  EXPECT_EQ(frame_length(0), 72u);
  EXPECT_EQ(frame_length(100), 176u);
  EXPECT_EQ(max_payload_len(1000), 928u);
  EXPECT_EQ(max_payload_len(64), 0u);
  EXPECT_EQ(max_payload_len(72), 0u);
  EXPECT_EQ(max_payload_len(1ull << 30), 268'435'456u);
}

}  // namespace
}  // namespace tarnwick
