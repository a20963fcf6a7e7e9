// A writer killed right after each single store of an append, for appends
// that evict, wrap, empty the ring and reuse index slots: readers must find a
// sound pool holding exactly the messages before the append, or those and the
// new one, and the next append must work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/append.hpp"
#include "core/plan.hpp"
#include "kill_support.hpp"

namespace tarnwick {
using core::Cursor;
using core::Durability;
using core::GroupFrame;
using core::Pool;
using core::PoolHeader;
using core::StoredFrame;
using core::append_frame;
using core::append_frame_with;
using core::append_frames_with;
using core::cursor_next;
using core::header_update_left;
using core::kHeaderMovingCount;
using core::open_pool_file;
using core::plan_append;
using core::scan_pool;
using core::snapshot_header;

namespace {

using testing::intact;
using testing::KillAfterStore;
using testing::sound_pool;
using testing::tagged_payload;
using testing::TempDir;
using Model = std::map<std::uint64_t, std::vector<std::uint8_t>>;

// Names every store an append makes, in order.
struct RecordStores {
  std::vector<std::string> names;
  void operator()(std::string_view what) { names.emplace_back(what); }
};

// Appends `payload` to the pool at `path` in a child killed after its
// `target`-th store; true when the child died by SIGKILL.
bool append_killed_after(const std::filesystem::path& path, std::span<const std::uint8_t> payload,
                         std::size_t target) {
  pid_t child = testing::spawn([&] {
    auto pool = open_pool_file(path);
    if (!pool) return 1;
    auto seq = append_frame_with(*pool, payload, 1000, Durability::Fast, KillAfterStore{target});
    return seq ? 0 : 2;
  });
  return testing::wait_exit(child) == 128 + SIGKILL;
}

struct Scenario {
  std::string name;
  std::uint64_t ring;
  std::vector<std::size_t> before;  // payload lengths appended first
  std::size_t last;                 // the payload length of the append that is killed
  bool evicts;
  bool wrap_marker;
  bool at_zero;  // the frame goes to ring offset 0
  bool empties;  // every retained frame gives way
};

// Payload 200 makes a 272-byte frame, 248 a 320-byte one, 928 one that
// fills a 1,000-byte ring.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"first append", 1000, {}, 100, false, false, true, false},
      {"fits without eviction", 1000, {100, 100}, 100, false, false, false, false},
      {"wrap marker and eviction", 1000, {200, 200, 200}, 200, true, true, true, false},
      {"full ring, evicts one at the head", 1000, {200, 200, 200, 200}, 200, true, false, false, false},
      {"evicts two and passes a wrap marker", 1000, {200, 200, 200, 200}, 600, true, false, false, false},
      {"implicit wrap", 1000, {248, 248, 248}, 248, true, false, true, false},
      {"evicts everything", 1000, {200, 200}, 928, true, true, true, true},
      {"replaces a frame that fills the ring", 1000, {928}, 928, true, false, true, true},
  };
  return all;
}

class CrashPoints : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint32_t>> {};

// Kills the append after each of its stores in turn, each time on a fresh
// copy of the same pool, and checks what readers and the next writer find.
// With `again`, states that leave a header update pending are also given to
// a second writer killed inside its completion of that update.
void run_scenario(const Scenario& sc, std::uint32_t capacity, bool again) {
  TempDir dir;
  const auto templ = dir / "template.tarnwick";
  Model model;
  std::uint64_t newest_before = 0;
  {
    Pool pool = testing::make_ring_pool(templ, sc.ring, capacity);
    std::uint64_t tag = 0;
    for (auto len : sc.before) {
      auto payload = tagged_payload(++tag, len);
      model[testing::append_or_die(pool, payload)] = payload;
    }
    const PoolHeader h = *snapshot_header(pool);
    std::erase_if(model, [&](const auto& m) { return h.empty() || m.first < h.oldest_seq; });
    auto plan = plan_append(h, pool.mapping(), sc.last);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->evicted.has_value(), sc.evicts) << sc.name;
    ASSERT_EQ(plan->wrap_marker, sc.wrap_marker) << sc.name;
    ASSERT_EQ(plan->frame_offset == 0, sc.at_zero) << sc.name;
    ASSERT_EQ(plan->evicted && plan->evicted->empty(), sc.empties) << sc.name;
    newest_before = h.newest_seq;
  }
  const auto payload = tagged_payload(1000, sc.last);

  std::vector<std::string> stores;
  {
    const auto scratch = dir / "scratch.tarnwick";
    std::filesystem::copy_file(templ, scratch);
    auto pool = open_pool_file(scratch);
    ASSERT_TRUE(pool);
    RecordStores record;
    ASSERT_TRUE(append_frame_with(*pool, payload, 1000, Durability::Fast, record));
    stores = record.names;
    ASSERT_FALSE(header_update_left(pool->mapping().data()));
  }

  // Checks the pool right after a kill, then appends on and checks again;
  // readers placed before the kill read on after each append.
  auto check_after_kill = [&](const std::filesystem::path& path, const std::string& where,
                              std::vector<Cursor>* cursors, std::vector<std::uint64_t>* last) {
    SCOPED_TRACE(sc.name + ", index capacity " + std::to_string(capacity) + ", killed after " + where);
    auto pool = open_pool_file(path);
    ASSERT_TRUE(pool) << pool.error().display();
    const PoolHeader h = *snapshot_header(*pool);
    Model now = model;
    ASSERT_TRUE(h.newest_seq == newest_before || h.newest_seq == newest_before + 1);
    if (h.newest_seq > newest_before) now[h.newest_seq] = payload;
    // Either state holds whole messages only: those before the append, less
    // any it evicted, and the new one once published.
    std::erase_if(now, [&](const auto& m) { return h.empty() || m.first < h.oldest_seq; });
    ASSERT_TRUE(sound_pool(*pool, &now));
    ASSERT_EQ(now.size(), h.empty() ? 0 : h.newest_seq - h.oldest_seq + 1);

    // The next appends succeed, clean the header up and keep the ring sound.
    std::mt19937_64 rng(h.newest_seq * 7 + h.tail);
    for (std::uint64_t i = 1; i <= 12; ++i) {
      auto more = tagged_payload(2000 + i, 8 + rng() % 500);
      auto seq = append_frame(*pool, more, 1000, Durability::Fast);
      ASSERT_TRUE(seq) << seq.error().display();
      ASSERT_EQ(*seq, h.newest_seq + i);
      now[*seq] = more;
      ASSERT_FALSE(header_update_left(pool->mapping().data()));
      auto scan = scan_pool(*pool);
      ASSERT_TRUE(scan) << scan.error().display();
      for (std::size_t c = 0; cursors && c < cursors->size(); ++c) {
        ASSERT_TRUE(testing::drain_cursor((*cursors)[c], *pool, (*last)[c], &now)) << "cursor " << c;
        ASSERT_EQ((*last)[c], *seq) << "cursor " << c;
      }
    }
    const PoolHeader after = *snapshot_header(*pool);
    std::erase_if(now, [&](const auto& m) { return m.first < after.oldest_seq; });
    ASSERT_TRUE(sound_pool(*pool, &now));
  };

  const auto work = dir / "work.tarnwick";
  for (std::size_t k = 1; k <= stores.size(); ++k) {
    std::filesystem::remove(work);
    std::filesystem::copy_file(templ, work);
    // Readers placed before the append: caught up, from the oldest, and
    // part way through.
    auto pool = open_pool_file(work);
    ASSERT_TRUE(pool);
    const PoolHeader h0 = *snapshot_header(*pool);
    std::vector<Cursor> cursors = {Cursor::at_head(h0), Cursor::from_oldest(), Cursor::from_oldest()};
    std::vector<std::uint64_t> last(cursors.size(), 0);
    last[0] = h0.newest_seq;
    if (!model.empty()) {
      auto step = cursor_next(cursors[2], *pool);
      ASSERT_TRUE(step && std::holds_alternative<StoredFrame>(*step));
      last[2] = std::get<StoredFrame>(*step).seq;
    }

    ASSERT_TRUE(append_killed_after(work, payload, k)) << "not killed after store " << k;
    const std::string where = std::to_string(k) + " (" + stores[k - 1] + ")";
    {
      SCOPED_TRACE(sc.name + ", index capacity " + std::to_string(capacity) + ", killed after " + where);
      Model now = model;
      now[newest_before + 1] = payload;
      for (std::size_t i = 0; i < cursors.size(); ++i) {
        ASSERT_TRUE(testing::drain_cursor(cursors[i], *pool, last[i], &now)) << "cursor " << i;
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_after_kill(work, where, &cursors, &last));

    // A second writer killed while it completes the update the first left:
    // after staging began, once the mark is set, with the fields half copied
    // and once the mark is cleared again.
    const std::string& at = stores[k - 1];
    if (!again || (at != "update marked pending" && at != "tail_next" && at != "update mark cleared" &&
                   !(at == "staged value" && (k < 2 || stores[k - 2] != at)))) {
      continue;
    }
    std::filesystem::remove(work);
    std::filesystem::copy_file(templ, work);
    ASSERT_TRUE(append_killed_after(work, payload, k));
    const auto left = testing::read_file_bytes(work);
    if (!header_update_left(left.data())) continue;  // a staged zero leaves nothing to see
    const auto again_path = dir / "again.tarnwick";
    for (std::size_t j = 1; j <= 2 * kHeaderMovingCount + 1; ++j) {
      std::filesystem::remove(again_path);
      testing::write_file_bytes(again_path, left);
      ASSERT_TRUE(append_killed_after(again_path, tagged_payload(3000, 50), j));
      ASSERT_NO_FATAL_FAILURE(check_after_kill(
          again_path, where + ", then the next writer after store " + std::to_string(j), nullptr, nullptr));
    }
  }
}

TEST_P(CrashPoints, EveryStoreOfTheAppend) {
  const auto [index, capacity] = GetParam();
  const Scenario& sc = scenarios()[index];
  // The completion of a left update is the same code in every scenario; one
  // that publishes twice (eviction, then the frame) shows it.
  const bool again = capacity != 0 && sc.name == "evicts everything";
  run_scenario(sc, capacity, again);
}

// A group of four under one lock hold, on a ring where it evicts, writes a
// wrap marker and empties the ring, killed after each of its stores in turn:
// a group becomes visible message by message, so readers find the messages
// before it (less those it evicted) and the group's first j messages, for
// some j, all whole; the next group appends on from there.
TEST(CrashPoints, EveryStoreOfAGroup) {
  TempDir dir;
  const auto templ = dir / "template.tarnwick";
  Model model;
  std::uint64_t newest_before = 0;
  {
    Pool pool = testing::make_ring_pool(templ, 1000, 2);
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
      auto payload = tagged_payload(tag, 200);
      model[testing::append_or_die(pool, payload)] = payload;
    }
    newest_before = snapshot_header(pool)->newest_seq;
  }
  const std::vector<std::vector<std::uint8_t>> group = {tagged_payload(1001, 200), tagged_payload(1002, 600),
                                                        tagged_payload(1003, 928), tagged_payload(1004, 8)};
  auto group_frames = [&] {
    std::vector<GroupFrame> frames;
    for (const auto& bytes : group) frames.push_back(GroupFrame{.payload = bytes});
    return frames;
  };
  auto append_group = [&](Pool& pool, auto&& hook) {
    auto frames = group_frames();
    return append_frames_with(pool, frames, Durability::Fast, hook);
  };

  std::size_t stores = 0;
  {
    const auto scratch = dir / "scratch.tarnwick";
    std::filesystem::copy_file(templ, scratch);
    auto pool = open_pool_file(scratch);
    ASSERT_TRUE(pool);
    RecordStores record;
    auto frames = group_frames();
    auto done = append_frames_with(*pool, frames, Durability::Fast, record);
    ASSERT_TRUE(done.status);
    ASSERT_EQ(done.stored, group.size());
    stores = record.names.size();
    // The group stores the same bytes as single appends of its messages at
    // the times it gave them.
    const auto singly = dir / "singly.tarnwick";
    std::filesystem::copy_file(templ, singly);
    auto one_by_one = open_pool_file(singly);
    ASSERT_TRUE(one_by_one);
    for (const GroupFrame& f : frames) {
      auto seq = append_frame(*one_by_one, f.payload, f.time_ns, Durability::Fast);
      ASSERT_TRUE(seq);
      ASSERT_EQ(*seq, f.seq);
    }
    EXPECT_EQ(testing::read_file_bytes(scratch), testing::read_file_bytes(singly));
  }

  const auto work = dir / "work.tarnwick";
  std::vector<int> visible_after(group.size() + 1, 0);
  for (std::size_t k = 1; k <= stores; ++k) {
    SCOPED_TRACE("group killed after store " + std::to_string(k));
    std::filesystem::remove(work);
    std::filesystem::copy_file(templ, work);
    pid_t child = testing::spawn([&] {
      auto pool = open_pool_file(work);
      if (!pool) return 1;
      return append_group(*pool, KillAfterStore{k}).status ? 0 : 2;
    });
    ASSERT_EQ(testing::wait_exit(child), 128 + SIGKILL);

    auto pool = open_pool_file(work);
    ASSERT_TRUE(pool) << pool.error().display();
    const PoolHeader h = *snapshot_header(*pool);
    ASSERT_GE(h.newest_seq, newest_before);
    const std::uint64_t shown = h.newest_seq - newest_before;
    ASSERT_LE(shown, group.size());
    ++visible_after[shown];
    Model now = model;
    for (std::uint64_t j = 0; j < shown; ++j) now[newest_before + 1 + j] = group[j];
    std::erase_if(now, [&](const auto& m) { return h.empty() || m.first < h.oldest_seq; });
    ASSERT_TRUE(sound_pool(*pool, &now));
    ASSERT_EQ(now.size(), h.empty() ? 0 : h.newest_seq - h.oldest_seq + 1);

    auto again = append_group(*pool, [](std::string_view) {});
    ASSERT_TRUE(again.status) << again.status.error().display();
    ASSERT_EQ(again.stored, group.size());
    ASSERT_FALSE(header_update_left(pool->mapping().data()));
    const PoolHeader after = *snapshot_header(*pool);
    ASSERT_EQ(after.newest_seq, h.newest_seq + group.size());
    for (std::uint64_t j = 0; j < group.size(); ++j) now[h.newest_seq + 1 + j] = group[j];
    std::erase_if(now, [&](const auto& m) { return m.first < after.oldest_seq; });
    ASSERT_TRUE(sound_pool(*pool, &now));
  }
  // Every prefix of the group was met at some store, the whole group included.
  for (std::size_t j = 0; j <= group.size(); ++j) EXPECT_GT(visible_after[j], 0) << j << " of the group visible";
}

std::vector<std::size_t> scenarios_named(std::initializer_list<std::string_view> names) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < scenarios().size(); ++i) {
    if (std::find(names.begin(), names.end(), scenarios()[i].name) != names.end()) out.push_back(i);
  }
  return out;
}

std::string scenario_name(const ::testing::TestParamInfo<CrashPoints::ParamType>& info) {
  std::string name = scenarios()[std::get<0>(info.param)].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_index" + std::to_string(std::get<1>(info.param));
}

// Every scenario with a two-slot index, which the appends keep reusing while
// the slot's message is retained; the wrapping ones also without an index,
// where every read walks the ring.
INSTANTIATE_TEST_SUITE_P(WithIndex, CrashPoints,
                         ::testing::Combine(::testing::Range(std::size_t{0}, scenarios().size()),
                                            ::testing::Values(2u)),
                         scenario_name);
INSTANTIATE_TEST_SUITE_P(WithoutIndex, CrashPoints,
                         ::testing::Combine(::testing::ValuesIn(scenarios_named({"wrap marker and eviction",
                                                                                  "implicit wrap",
                                                                                  "evicts everything"})),
                                            ::testing::Values(0u)),
                         scenario_name);

}  // namespace
}  // namespace tarnwick
