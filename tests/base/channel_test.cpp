// The bounded channel: a full channel holds its senders back, the receiver drains what is left
// after the last sender, and a receiver that closes it frees a waiting sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace mv {
namespace {

using namespace std::chrono_literals;
using Channel = BoundedChannel<int>;

TEST(BoundedChannel, AFullChannelHoldsItsSenderUntilTheReceiverTakes) {
  Channel ch(2, 1);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(ch.send(i));
      ++sent;
    }
    ch.sender_done();
  });
  // The sender gets as far as the bound and no further.
  for (int i = 0; i < 500 && sent.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sent.load(), 2);
  std::vector<int> got;
  for (;;) {
    const auto r = ch.receive_some(got, 1, 1s);
    if (r == Channel::Got::closed) break;
    ASSERT_EQ(r, Channel::Got::item);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedChannel, EndsOnlyWhenEverySenderIsDoneAndNothingIsLeft) {
  Channel ch(8, 2);
  std::vector<int> got;
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::empty);
  ASSERT_TRUE(ch.send(1));
  ch.sender_done();
  ASSERT_TRUE(ch.send(2));
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::item);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::empty) << "one sender is still there";
  ASSERT_TRUE(ch.send(3));
  ch.sender_done();
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::item) << "what was sent before the end is still read";
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::closed);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedChannel, ClosingFreesAWaitingSenderAndRefusesLaterOnes) {
  Channel ch(1, 1);
  ASSERT_TRUE(ch.send(1));
  std::atomic<bool> second{true};
  std::thread sender([&] { second = ch.send(2); });  // waits: the channel is full
  std::this_thread::sleep_for(20ms);
  ch.close();
  sender.join();
  EXPECT_FALSE(second.load());
  EXPECT_FALSE(ch.send(3));
  std::vector<int> got;
  EXPECT_EQ(ch.receive_some(got, 8, 10ms), Channel::Got::closed);
  EXPECT_TRUE(got.empty()) << "what was queued goes with the close";
}

}  // namespace
}  // namespace mv
