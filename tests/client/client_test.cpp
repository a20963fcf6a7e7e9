/*
 * Runs the local client and the message, tail and validation functions against real pool files in
 * a new directory for each test. A pool is created and opened by name, filled by the append
 * functions, and read back as frames, messages, tails, pool info or a walk of the ring. The damage
 * tests write bytes straight into the file behind the library's back, then look at it through the
 * open pool or by validating it by name. Where they aim at a frame or an index slot, they take its
 * offset from the pool info and the ring walk first, while the pool is still whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "api/client.hpp"
#include "client_fixture.hpp"
#include "api/messages.hpp"
#include "pool_info_json/pool_info_json.hpp"

namespace tarnwick {
using core::CreateOptions;
using core::Durability;
using core::ErrorKind;
using core::GapPolicy;
using core::Pool;
using core::PoolTarget;
using core::RingFrame;
using core::TailOptions;
using core::encode_json_as_lite3;
using core::list_ring_frames;
using core::read_pool_info;

using api::LocalClient;
using api::Tail;
using api::append_json_now;
using api::append_lite3_at;
using api::append_lite3_message;
using api::encode_message_payload;
using api::get_frame;
using api::get_message;
using api::make_tail;
using api::open_tail;
using api::tail_next_frame;
using api::tail_next_message;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Small enough that the wrap test below can fill the ring several times over with short messages.
constexpr std::uint64_t kSize = 64 * 1024;

// The position is counted from the start of the file, so callers add the offset of the ring or
// index themselves. A failed assertion here leaves this function but not the test that called it.
void patch(const std::filesystem::path& path, std::uint64_t at, const void* bytes, std::size_t n) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  ::close(fd);
}

class ClientTest : public PoolDirTest {
 protected:
  LocalClient client{"/nonexistent"};
  void SetUp() override {
    PoolDirTest::SetUp();
    // The base class must have set up its directory first. Starting from another directory shows
    // that with_pool_dir replaces it: otherwise the pools would not land in the one that the tests
    // look into.
    client = LocalClient("/elsewhere").with_pool_dir(dir);
  }
  // Sequence numbers start at 1, so the values 1, 2, 3 have the same numbers as their messages,
  // and the tag gives their parity. The checks do not stop the function, because the ASSERT macros
  // work only where nothing is returned.
  Pool make(const char* name, std::initializer_list<int> values, std::optional<std::uint32_t> cap = std::nullopt) {
    auto info = client.create_pool(PoolTarget::name(name), CreateOptions{kSize, cap});
    EXPECT_TRUE(info) << info.error().display();
    auto pool = client.open_pool(PoolTarget::name(name));
    EXPECT_TRUE(pool);
    for (int v : values) {
      const std::vector<std::string> tags = {v % 2 ? "odd" : "even"};
      EXPECT_TRUE(append_json_now(*pool, json{{"n", v}}, tags, Durability::Fast));
    }
    return std::move(*pool);
  }
};

TEST_F(ClientTest, CreateInfoListDeleteLeaveNothingOpen) {
  // Counted before the client does anything, so that a descriptor left open by creating, listing
  // or deleting shows as a difference.
  const auto before = open_descriptors();
  auto created = client.create_pool(PoolTarget::name("a"), CreateOptions{kSize, 8});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->path, dir / "a.tarnwick");
  EXPECT_FALSE(created->oldest);
  ASSERT_TRUE(created->metrics);
  EXPECT_EQ(created->metrics->free_bytes, created->ring_size);
  EXPECT_FALSE(created->metrics->age.oldest_time);

  auto again = client.create_pool(PoolTarget::name("a"), CreateOptions{kSize, 8});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);

  ASSERT_TRUE(client.create_pool(PoolTarget::name("b"), CreateOptions{kSize, std::nullopt}));
  // A file without the pool suffix is passed over by the listing, so just the two pools are
  // counted.
  std::ofstream(dir / "notes.txt") << "x";
  auto list = client.list_pools();
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(open_descriptors(), before);

  ASSERT_TRUE(client.pool_info(PoolTarget::name("a")));
  ASSERT_TRUE(client.delete_pool(PoolTarget::name("a")));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tarnwick"));
  EXPECT_EQ(open_descriptors(), before);

  auto remote = client.pool_info(PoolTarget::remote("https://h:1/p"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), ErrorKind::Usage);
}

// The suffix makes this file count as a pool, and its content then fails the whole listing, even
// though the pool beside it is sound.
TEST_F(ClientTest, ListingFailsOnAFileThatIsNotAPool) {
  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{kSize, std::nullopt}));
  std::ofstream(dir / "x.tarnwick") << std::string(8192, 'x');
  EXPECT_FALSE(client.list_pools());
}

TEST_F(ClientTest, AppendLite3MessageReturnsTheStoredTime) {
  Pool pool = make("m", {});
  const std::vector<std::string> tags = {"b", "a"};
  auto payload = encode_message_payload(tags, json{{"k", "v"}});
  ASSERT_TRUE(payload);
  auto stored = append_lite3_message(pool, payload->bytes(), Durability::Flush);
  ASSERT_TRUE(stored) << stored.error().display();
  auto back = get_message(pool, stored->seq);
  ASSERT_TRUE(back);
  // The message returned by the append must equal the one read back, so its time is the stored
  // time and not a second reading of the clock.
  EXPECT_EQ(*back, *stored);
  EXPECT_EQ(back->meta.tags, tags);
  EXPECT_EQ(get_frame(pool, stored->seq)->payload,
            std::vector<std::uint8_t>(payload->bytes().begin(), payload->bytes().end()));

  auto bad = encode_json_as_lite3(R"({"meta":{"tags":[1]},"data":{}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(append_lite3_message(pool, bad->bytes(), Durability::Fast));
  auto no_meta = encode_json_as_lite3(R"({"data":{}})");
  auto r = append_lite3_at(pool, no_meta->bytes(), 1, Durability::Fast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
  EXPECT_FALSE(append_json_now(pool, json::array(), {}, Durability::Fast));
  // The newest number has not moved, so none of the refused appends above left a message behind.
  EXPECT_EQ(read_pool_info(pool)->newest, stored->seq);
  auto missing = get_message(pool, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(ClientTest, PoolInfoAndRingWalk) {
  Pool pool = make("w", {1, 2, 3});
  auto info = read_pool_info(pool);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->oldest, 1u);
  EXPECT_EQ(info->newest, 3u);
  EXPECT_EQ(info->metrics->message_count, 3u);
  EXPECT_TRUE(info->metrics->age.oldest_time && info->metrics->age.newest_time);
  EXPECT_EQ(pool_info_json::pool_info_json("w", *info)["bounds"].dump(), R"({"newest":3,"oldest":1})");

  auto all = list_ring_frames(pool, 4096);
  ASSERT_TRUE(all && all->frames);
  ASSERT_EQ(all->frames->size(), 3u);
  // The walk starts at the tail, the oldest frame, and each frame begins where the one before it
  // ends.
  EXPECT_EQ((*all->frames)[0].offset, all->tail);
  EXPECT_EQ((*all->frames)[1].offset, (*all->frames)[0].offset + (*all->frames)[0].length);
  // The second argument limits the number of frames. Three frames fit a limit of 3; with a limit
  // of 2 there is no layout at all, rather than a shortened one.
  EXPECT_TRUE(list_ring_frames(pool, 3)->frames);
  EXPECT_FALSE(list_ring_frames(pool, 2)->frames);

  // A retained frame left in the writing state: no layout, no error.
  const std::uint32_t writing = 1;
  // Frame offsets count from the start of the ring, so the ring's own place in the file is added.
  // The four bytes after the frame's first four hold its state.
  patch(pool.path(), info->ring_offset + (*all->frames)[1].offset + 4, &writing, 4);
  auto broken = list_ring_frames(pool, 4096);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->frames);
}

TEST_F(ClientTest, RingWalkFollowsOneWrap) {
  Pool pool = make("r", {});
  // The padding alone comes to 2000 times 200, or 400,000 bytes, far more than the 64 KiB pool can
  // keep, so old frames are overwritten.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(append_json_now(pool, json{{"pad", std::string(200, 'x')}}, {}, Durability::Fast));
  auto layout = list_ring_frames(pool, 4096);
  ASSERT_TRUE(layout && layout->frames);
  const auto& frames = *layout->frames;
  ASSERT_GT(frames.size(), 2u);
  // After a wrap a frame starts at offset 0 again. It is either found partway through the list or
  // is itself the oldest frame, and the check below allows for both. The sequence numbers must run
  // on by one across the jump.
  bool restarted = false;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
    if (frames[i].offset == 0) restarted = true;
  }
  EXPECT_TRUE(restarted || frames[0].offset == 0);
}

TEST_F(ClientTest, TailOverAPool) {
  Pool pool = make("t", {1, 2, 3, 4, 5});
  TailOptions o;
  o.poll_interval = 1ms;
  // The limit ends the tail; the deadline only guards a failure, so a slow
  // (sanitizer) run is not cut short.
  o.max = 2;
  o.timeout = 5s;
  o.since_seq = 2;
  // The limit of 2 counts messages that pass the tag filter. If the even message 4 counted as
  // well, the tail would end before it reached 5.
  o.tags = {"odd"};
  Tail tail = open_tail(pool, o);
  std::vector<std::uint64_t> seen;
  // An error ends the loop by its condition and the end of the tail by the empty value inside. An
  // early error would leave the list of seen messages short and fail the comparison below.
  while (auto m = tail_next_message(tail)) {
    if (!*m) break;
    seen.push_back((*m)->seq);
    EXPECT_EQ((*m)->data["n"].get<int>() % 2, 1);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 5}));

  TailOptions f;
  f.max = 2;
  f.since_seq = 0;
  f.gap_policy = GapPolicy::FailClosed;
  Tail frames = make_tail(pool, f);
  EXPECT_EQ(tail_next_frame(frames).value()->seq, 1u);
  EXPECT_EQ(tail_next_frame(frames).value()->seq, 2u);
  // Reaching the limit gives an empty value and not an error.
  EXPECT_EQ(tail_next_frame(frames).value(), std::nullopt);
}

TEST_F(ClientTest, ValidationReports) {
  make("empty", {});
  auto empty = client.validate_pool(PoolTarget::name("empty"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_FALSE(empty->corrupt);
  EXPECT_FALSE(empty->last_good_seq);
  EXPECT_TRUE(empty->issues.empty());
  EXPECT_TRUE(empty->remediation_hints.empty());
  EXPECT_EQ(empty->pool_ref, "empty");

  Pool five = make("five", {1, 2, 3, 4, 5}, 8);
  auto healthy = client.validate_pool(PoolTarget::name("five"));
  ASSERT_TRUE(healthy);
  EXPECT_FALSE(healthy->corrupt);
  EXPECT_EQ(healthy->last_good_seq, 5u);

  // The third frame loses its commit marker.
  auto layout = list_ring_frames(five, 4096);
  const auto info = read_pool_info(five).value();
  const RingFrame third = (*layout->frames)[2];
  // Read before the patch, because the size of the payload is needed to find the marker: it
  // follows the 64-byte frame header and the payload.
  auto frame = get_frame(five, 3).value();
  const char zeros[8] = {};
  patch(five.path(), info.ring_offset + third.offset + 64 + frame.payload.size(), zeros, 8);
  auto corrupt = client.validate_pool(PoolTarget::name("five"));
  ASSERT_TRUE(corrupt) << corrupt.error().display();
  EXPECT_TRUE(corrupt->corrupt);
  ASSERT_EQ(corrupt->issues.size(), 1u);
  EXPECT_EQ(corrupt->issue_count, 1u);
  EXPECT_EQ(corrupt->issues[0].code, "corrupt");
  EXPECT_EQ(corrupt->issues[0].message, "missing frame commit marker");
  EXPECT_EQ(corrupt->issues[0].offset, third.offset);
  // Validation trusts nothing beyond the first bad frame, so the last good number is 2 although
  // frames 4 and 5 were not touched.
  EXPECT_EQ(corrupt->last_good_seq, 2u);
  EXPECT_EQ(corrupt->remediation_hints,
            std::vector<std::string>{"Pool appears corrupt. Consider recreating it or running diagnostics."});

  make("old", {});
  const std::uint32_t two = 2;
  // Changing these four bytes near the start of the file is reported with the code "format"
  // instead of "corrupt", and with a hint of its own, though the corrupt flag is set in both
  // cases.
  patch(dir / "old.tarnwick", 4, &two, 4);
  auto old = client.validate_pool(PoolTarget::name("old"));
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_TRUE(old->corrupt);
  EXPECT_EQ(old->issues[0].code, "format");
  EXPECT_FALSE(old->last_good_seq);
  ASSERT_EQ(old->remediation_hints.size(), 1u);
  EXPECT_NE(old->remediation_hints[0], "Pool appears corrupt. Consider recreating it or running diagnostics.");

  // A damaged pool gives a report, but a pool that does not exist gives an error.
  auto missing = client.validate_pool(PoolTarget::name("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(ClientTest, StaleIndexSlotIsAWarning) {
  Pool pool = make("idx", {1, 2, 3}, 4);
  const auto info = read_pool_info(pool).value();
  // Slot 0 claims seq 4, which its frame position does not hold.
  const std::uint64_t slot[2] = {4, 0};
  patch(pool.path(), info.index_offset, slot, sizeof slot);
  auto report = client.validate_pool(PoolTarget::name("idx"));
  ASSERT_TRUE(report);
  // A bad index slot does not make the pool corrupt; the warning travels among the remediation
  // hints.
  EXPECT_FALSE(report->corrupt);
  EXPECT_THAT(report->remediation_hints, ::testing::Contains("warning: index slot 0 seq 4 is stale or invalid"));
}

}  // namespace
}  // namespace tarnwick
