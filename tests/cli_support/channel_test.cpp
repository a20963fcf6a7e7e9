// The bounded channel between threads: every item arrives once and in each
// sender's order through a channel kept full, whose senders wait for room;
// it closes when the senders have gone, and a receiver that goes ends the
// sends waiting on it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/channel.hpp"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;

// Long enough that only a sender that is never woken runs it out.
constexpr auto kChannelStuckWait = 10s;

TEST(Channel, ItemsOfSendersKeptWaitingForRoomArriveOnceAndInOrder) {
  using Item = std::pair<int, int>;  // sender, number
  constexpr int kEach = 5'000;
  for (std::size_t capacity : {1u, 2u, 5u, 64u}) {
    SCOPED_TRACE(capacity);
    auto channel = std::make_shared<Channel<Item>>(capacity, 2);
    Receiver<Item> receiver(channel);
    std::vector<std::thread> senders;
    for (int who = 0; who < 2; ++who) {
      senders.emplace_back([sender = Sender<Item>(channel), who]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({who, i}));
      });
    }
    channel.reset();
    std::vector<int> next(2, 0);
    std::optional<Item> item;
    for (;;) {
      item.reset();
      auto got = receiver->receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(kChannelStuckWait), item);
      ASSERT_NE(got, Channel<Item>::Wait::Timeout) << next[0] << " " << next[1];
      if (got == Channel<Item>::Wait::Closed) break;
      ASSERT_EQ(item->second, next[static_cast<std::size_t>(item->first)]++);
    }
    EXPECT_EQ(next, (std::vector<int>{kEach, kEach}));
    for (std::thread& t : senders) t.join();
  }
}

TEST(Channel, AReceiverThatGoesEndsTheSendsWaitingForRoom) {
  auto channel = std::make_shared<Channel<int>>(2, 1);
  Receiver<int> receiver(channel);
  std::promise<bool> last;
  auto ended = last.get_future();
  std::thread sender([sender = Sender<int>(channel), &last]() mutable {
    bool sent = true;
    for (int i = 0; sent && i < 100; ++i) sent = sender.send(i);
    last.set_value(sent);
  });
  std::optional<int> item;
  ASSERT_EQ(receiver->receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(kChannelStuckWait), item),
            Channel<int>::Wait::Item);
  receiver.close();
  ASSERT_EQ(ended.wait_for(kChannelStuckWait), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  sender.join();
}

}  // namespace
}  // namespace tarnwick::cli
