// The follow client's sequence bookkeeping: what Progress, Skip and Data
// datagrams become, with every hole reported once and nothing twice.
#include <gtest/gtest.h>

#include <variant>

#include "api/message.hpp"
#include "api/udp_follow.hpp"

namespace tarnwick::api {
using core::ErrorKind;
using core::Status;

namespace {

// Lets the tests feed apply_data a real encoded message, since it refuses bytes that do not
// decode. The bytes are copied into the returned vector because doc ends with this function.
std::vector<std::uint8_t> payload() {
  auto doc = encode_message_payload({}, nlohmann::json{{"n", 1}});
  EXPECT_TRUE(doc.has_value());
  auto bytes = doc->bytes();
  return {bytes.begin(), bytes.end()};
}

UdpSelection live_selection(UdpStart start = {}) { return UdpSelection{"events", start, true}; }

// A Progress that is not terminal and has no end sequence, as a live follow requires. The 30000 is
// the largest value accepted in that field: RefusesInconsistentProgress shows 30001 being refused.
UdpProgress tracker_progress(std::uint64_t start, std::uint64_t next, bool gap = false) {
  return UdpProgress{start, next, std::nullopt, 30000, false, gap};
}

// The queued events, in a form a test can compare: "D5", "S7-8:unknown", "P12".
std::vector<std::string> drain(UdpFollowTracker& t) {
  std::vector<std::string> out;
  // Popping empties the queue, so a second drain on the same tracker shows only what was queued
  // since the first. An event holds one alternative, so it adds at most one string, in queue
  // order.
  while (auto e = t.pop()) {
    if (auto* d = std::get_if<UdpDataEvent>(&*e)) out.push_back("D" + std::to_string(d->seq));
    if (auto* s = std::get_if<UdpSkipEvent>(&*e)) {
      out.push_back("S" + std::to_string(s->first) + "-" + std::to_string(s->last) + ":" +
                    std::string(api::skip_reason_name(s->reason)));
    }
    if (auto* p = std::get_if<UdpProgressEvent>(&*e)) out.push_back("P" + std::to_string(p->next));
  }
  return out;
}

TEST(UdpFollowTracker, HolesBecomeSkipsAndRepeatsVanish) {
  UdpFollowTracker t(live_selection());
  const auto m = payload();
  ASSERT_TRUE(t.apply_progress(tracker_progress(5, 5)));
  t.mark_started();
  // After 5 and 6 the tracker expects 7, so the arrival of 9 first queues the hole 7-8 and then
  // D9. The second 6 and 9 are repeats. The late 8 lies inside a hole already reported, so it is
  // dropped too: delivering it would contradict the skip.
  for (std::uint64_t seq : {5, 6, 9, 6, 9, 8}) ASSERT_TRUE(t.apply_data(seq, 1, m));
  EXPECT_EQ(drain(t), (std::vector<std::string>{"P5", "D5", "D6", "S7-8:unknown", "D9"}));
}

TEST(UdpFollowTracker, ProgressAheadReportsTheGapWithItsReason) {
  UdpFollowTracker t(live_selection());
  const auto m = payload();
  ASSERT_TRUE(t.apply_progress(tracker_progress(5, 5)));
  t.mark_started();
  // Moves the expected sequence to 12. The drain that follows throws away P5 and D5 to D11, so the
  // next comparison sees only what the second Progress causes.
  for (std::uint64_t seq = 5; seq < 12; ++seq) ASSERT_TRUE(t.apply_data(seq, 1, m));
  drain(t);
  // With 12 expected and next at 20, the range 12-19 will not arrive. The gap flag turns its
  // reason into retention, where a plain hole is reported as unknown. The skip is queued before
  // P20, so a reader learns of the loss before the new position.
  ASSERT_TRUE(t.apply_progress(tracker_progress(5, 20, true)));
  EXPECT_EQ(drain(t), (std::vector<std::string>{"S12-19:retention", "P20"}));
  // A Progress behind what was delivered says nothing new.
  ASSERT_TRUE(t.apply_progress(tracker_progress(5, 15)));
  EXPECT_TRUE(drain(t).empty());
}

TEST(UdpFollowTracker, DataBeforeTheFirstProgressIsPrecededByTheMissingRange) {
  UdpFollowTracker t(live_selection());
  const auto m = payload();
  // No start is known when 8 arrives, so nothing can be called missing yet. Only the Progress with
  // start 5 shows that 5-7 were lost, and that skip must still come out ahead of the D8 already
  // queued.
  ASSERT_TRUE(t.apply_data(8, 1, m));
  t.mark_started();
  ASSERT_TRUE(t.apply_progress(tracker_progress(5, 5)));
  // The Progress itself is behind the delivered message: no event of its own.
  EXPECT_EQ(drain(t), (std::vector<std::string>{"S5-7:unknown", "D8"}));
}

TEST(UdpFollowTracker, SkipsMergeOnlyBeforeTheStart) {
  // Before mark_started, adjoining skips collapse into one event: 1-3 and 4-6 become 1-6. The
  // shared reason survives because both skips agree on it.
  UdpFollowTracker before(live_selection());
  ASSERT_TRUE(before.apply_skip(UdpSkip{1, 3, UdpSkipReason::Pressure}));
  ASSERT_TRUE(before.apply_skip(UdpSkip{4, 6, UdpSkipReason::Pressure}));
  EXPECT_EQ(drain(before), (std::vector<std::string>{"S1-6:pressure"}));

  UdpFollowTracker mixed(live_selection());
  ASSERT_TRUE(mixed.apply_skip(UdpSkip{1, 3, UdpSkipReason::Pressure}));
  ASSERT_TRUE(mixed.apply_skip(UdpSkip{4, 6, UdpSkipReason::Oversized}));
  // The ranges still merge when the reasons differ, but one event carries one reason, so pressure
  // and oversized fall back to unknown.
  EXPECT_EQ(drain(mixed), (std::vector<std::string>{"S1-6:unknown"}));

  UdpFollowTracker after(live_selection());
  // Once started, each skip stays its own event with its own range and reason, even when the
  // ranges touch.
  after.mark_started();
  ASSERT_TRUE(after.apply_skip(UdpSkip{1, 3, UdpSkipReason::Pressure}));
  ASSERT_TRUE(after.apply_skip(UdpSkip{4, 6, UdpSkipReason::Pressure}));
  EXPECT_EQ(drain(after), (std::vector<std::string>{"S1-3:pressure", "S4-6:pressure"}));
}

TEST(UdpFollowTracker, SkipsAreClippedToWhatIsStillExpected) {
  UdpFollowTracker t(live_selection());
  const auto m = payload();
  ASSERT_TRUE(t.apply_progress(tracker_progress(1, 1)));
  t.mark_started();
  ASSERT_TRUE(t.apply_data(1, 1, m));
  ASSERT_TRUE(t.apply_data(2, 1, m));
  ASSERT_TRUE(t.apply_skip(UdpSkip{1, 2, UdpSkipReason::Oversized}));  // all delivered: ignored
  ASSERT_TRUE(t.apply_skip(UdpSkip{2, 4, UdpSkipReason::Oversized}));  // 3..4 only
  ASSERT_TRUE(t.apply_skip(UdpSkip{7, 7, UdpSkipReason::Pressure}));   // 5..6 went missing before it
  // Skip 2-4 loses its delivered part and becomes 3-4, which leaves 5 expected. Skip 7-7 then
  // jumps over 5-6, and that hole gets its own unknown event first, because the server gave no
  // reason for it.
  EXPECT_EQ(drain(t), (std::vector<std::string>{"P1", "D1", "D2", "S3-4:oversized", "S5-6:unknown", "S7-7:pressure"}));
  // A range whose first lies after its last is an error, unlike an old range, which is accepted
  // and ignored.
  EXPECT_FALSE(t.apply_skip(UdpSkip{9, 8, UdpSkipReason::Pressure}));
}

TEST(UdpFollowTracker, SinceDropsEarlierMessagesButKeepsTheirPlace) {
  UdpFollowTracker t(live_selection(UdpStart{UdpStartKind::Since, 100}));
  const auto m = payload();
  ASSERT_TRUE(t.apply_progress(tracker_progress(1, 1)));
  t.mark_started();
  // Time 50 is before the Since bound of 100, so no event is queued, but sequence 1 still counts
  // as seen. Otherwise the arrival of 2 would report a false hole S1-1.
  ASSERT_TRUE(t.apply_data(1, 50, m));
  // A message stamped exactly 100 is kept: the bound is inclusive.
  ASSERT_TRUE(t.apply_data(2, 100, m));
  EXPECT_EQ(drain(t), (std::vector<std::string>{"P1", "D2"}));
}

TEST(UdpFollowTracker, TerminalProgressFinishesTheFollow) {
  UdpFollowTracker t(UdpSelection{"events", UdpStart{UdpStartKind::Last, 2}, false});
  const auto m = payload();
  // A follow that is not live must name its end. Here the end is 9, and it is inclusive: message 9
  // is still delivered.
  ASSERT_TRUE(t.apply_progress(UdpProgress{8, 8, 9, 30000, false, false}));
  ASSERT_TRUE(t.apply_data(8, 1, m));
  ASSERT_TRUE(t.apply_data(9, 1, m));
  // The terminal Progress has next at 10, one past the end of 9, so nothing is outstanding.
  ASSERT_TRUE(t.apply_progress(UdpProgress{8, 10, 9, 30000, true, false}));
  // This is already true while four events wait in the queue: it speaks of what was applied, not
  // of what was popped. A caller that stops here without draining would lose them.
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(drain(t), (std::vector<std::string>{"P8", "D8", "D9", "P10"}));
}

TEST(UdpFollowTracker, RefusesInconsistentProgress) {
  // With no second Progress, the first must be refused. With one, the first must be accepted and
  // the second refused.
  struct Case {
    bool live;
    UdpProgress first;
    std::optional<UdpProgress> second;
    std::string message;
  };
  const std::string range = "UDP progress sequence range is invalid";
  // The range cases in order: start 0, next before start, an end on a live follow, no end on a
  // follow that is not live, a terminal Progress whose next of 10 has not passed its end of 10,
  // and the fourth field just outside 1 to 30000 on either side. The last two cases are valid one
  // by one and fail only because the end or the start moved.
  const std::vector<Case> cases = {
      {true, UdpProgress{0, 0, std::nullopt, 30000, false, false}, {}, range},
      {true, UdpProgress{5, 4, std::nullopt, 30000, false, false}, {}, range},
      {true, UdpProgress{5, 5, 9, 30000, false, false}, {}, range},
      {false, UdpProgress{5, 5, std::nullopt, 30000, false, false}, {}, range},
      {false, UdpProgress{5, 10, 10, 30000, true, false}, {}, range},
      {true, UdpProgress{5, 5, std::nullopt, 0, false, false}, {}, range},
      {true, UdpProgress{5, 5, std::nullopt, 30001, false, false}, {}, range},
      {false, UdpProgress{5, 5, 9, 30000, false, false}, UdpProgress{5, 5, 10, 30000, false, false},
       "UDP server changed the follow end sequence"},
      {true, tracker_progress(5, 5), tracker_progress(6, 6), "UDP server changed the follow start sequence"},
  };
  for (const Case& c : cases) {
    // A fresh tracker for each case, since start and end are remembered from the first accepted
    // Progress and would otherwise spoil the next case.
    UdpFollowTracker t(UdpSelection{"events", {}, c.live});
    Status applied = t.apply_progress(c.first);
    if (c.second) {
      // Without this check, a refusal of the first Progress could pass for the refusal of the
      // second.
      ASSERT_TRUE(applied) << c.message;
      applied = t.apply_progress(*c.second);
    }
    ASSERT_FALSE(applied) << c.message;
    EXPECT_EQ(applied.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(applied.error().message(), c.message);
  }
  // Both limits, 1 and 30000, are accepted. One tracker takes them in turn, so this field may
  // change between Progress datagrams although start and end may not.
  UdpFollowTracker edges(live_selection());
  EXPECT_TRUE(edges.apply_progress(UdpProgress{5, 5, std::nullopt, 1, false, false}));
  EXPECT_TRUE(edges.apply_progress(UdpProgress{5, 5, std::nullopt, 30000, false, false}));
}

TEST(UdpFollowTracker, RefusesDataThatIsNotAStoredMessage) {
  UdpFollowTracker t(live_selection());
  auto empty = t.apply_data(1, 1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "UDP data packet has no Lite3 payload");
  const std::vector<std::uint8_t> junk{0x06, 1, 2, 3};
  // Sequence 1 is tried again after the empty payload was refused. It fails for its bytes and is
  // not passed over as a repeat.
  auto bad = t.apply_data(1, 1, junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(bad.error().message(), "UDP data packet contains invalid Lite3");
}

}  // namespace
}  // namespace tarnwick::api
