#include "base/cancel.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace mv {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, SubscriptionsRunOnceUnlessDroppedFirst) {
  CancelToken token;
  int kept = 0, dropped = 0;
  auto keep = token.subscribe([&] { ++kept; });
  {
    auto gone = token.subscribe([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // On a token already cancelled the callback runs at once.
  int late = 0;
  auto after = token.subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, DroppingASubscriptionWaitsForItsRunningCallback) {
  // The callback may touch what the subscriber frees right after dropping it (an HTTP
  // transfer's handles): the drop must not return while it runs.
  CancelToken token;
  std::atomic<bool> started{false}, finished{false};
  auto sub = token.subscribe([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  sub.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace mv
