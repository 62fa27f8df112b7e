// The run time under the command table: tasks, blocking work, timers, later results, stopping.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/runtime.hpp"
#include "support/command_driver.hpp"

namespace mv::app {
namespace {

using mv::testing::kWait;

template <class T>
T wait_future(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
  return f.get();
}

TEST(Runtime, AThrowingTaskDoesNotTakeItsThreadDown) {
  Runtime rt({1, 1});
  rt.spawn([] { throw std::runtime_error("task trouble"); });
  rt.blocking([] { throw 7; });
  rt.serial([] { throw std::runtime_error("command trouble"); });
  std::promise<int> p1, p2, p3;
  auto f1 = p1.get_future(), f2 = p2.get_future(), f3 = p3.get_future();
  rt.spawn([&] { p1.set_value(1); });
  rt.blocking([&] { p2.set_value(2); });
  rt.serial([&] { p3.set_value(3); });
  EXPECT_EQ(wait_future(f1), 1);
  EXPECT_EQ(wait_future(f2), 2);
  EXPECT_EQ(wait_future(f3), 3);
}

TEST(Runtime, ACancelledTimerNeverFires) {
  Runtime rt({1, 1});
  std::atomic<bool> cancelled_fired{false};
  Timer t = rt.after(std::chrono::milliseconds(20), [&] { cancelled_fired = true; });
  t.cancel();
  std::promise<void> later;
  auto f = later.get_future();
  rt.after(std::chrono::milliseconds(60), [&] { later.set_value(); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(cancelled_fired.load());
}

TEST(Runtime, LaterDeliversWhetherItsContinuationComesFirstOrLast) {
  {
    auto [later, promise] = make_later<std::string>();
    std::optional<std::string> got;
    later.then([&](Result<std::string> r) { got = r.value(); });
    EXPECT_FALSE(got);
    promise.resolve(std::string("first"));
    promise.resolve(std::string("second"));  // only the first counts
    EXPECT_EQ(got, "first");
  }
  {
    auto [later, promise] = make_later<void>();
    promise.resolve();
    bool ok = false;
    later.then([&](Status s) { ok = s.ok(); });
    EXPECT_TRUE(ok);
  }
}

TEST(Runtime, OnBlockingTurnsAThrowIntoAFailure) {
  Runtime rt({1, 1});
  std::promise<std::string> p;
  auto f = p.get_future();
  rt.on_blocking([]() -> int { throw std::runtime_error("no such file"); }).then([&](Result<int> r) {
    p.set_value(r.ok() ? "ok" : r.error());
  });
  EXPECT_EQ(wait_future(f), "no such file");
}

TEST(Runtime, StopWaitsForRunningWorkAndDropsTheRest) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{1, 1});
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  rt->serial([&] {
    {
      std::lock_guard lk(m);
      started = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  rt->serial([&] { queued_ran = true; });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return started; }));
  }
  rt->stop();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
  rt->spawn([&] { queued_ran = true; });  // after stop: dropped, no crash
  rt.reset();
  EXPECT_FALSE(queued_ran.load());
}

TEST(Runtime, ADroppedCallIsAnsweredWhenItsPromiseGoesWithTheRunTime) {
  // A Later whose promise sits in blocking work that never runs still settles, with a failure.
  auto rt = std::make_unique<Runtime>(RuntimeOptions{1, 1});
  std::promise<void> hold_started;
  auto started = hold_started.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  rt->blocking([&, released] {
    hold_started.set_value();
    released.wait_for(kWait);
  });
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  std::optional<std::string> got;
  rt->on_blocking([] { return 1; }).then([&](Result<int> r) { got = r.ok() ? "ok" : r.error(); });
  release.set_value();
  rt.reset();
  // Either it ran before the stop or it was dropped with the pool; it is answered either way.
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "ok" || *got == "The work ended without giving an answer.") << *got;
}

TEST(Runtime, CanBeEndedByItsOwnTaskLettingGoOfTheLastHolder) {
  // The application handle owns the run time; when a finished task drops the last reference to
  // it, the run time is destroyed on its own thread, which must neither crash nor hang.
  struct Signal {
    std::promise<void> gone;
    ~Signal() { gone.set_value(); }
  };
  struct Owner {
    Signal signal;   // destroyed after rt
    Runtime rt{RuntimeOptions{2, 1}};
  };
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    auto owner = std::make_shared<Owner>();
    auto gone = owner->signal.gone.get_future();
    std::promise<void> go;
    auto go_f = go.get_future().share();
    Runtime::Task task = [o = owner, go_f]() mutable {
      go_f.wait_for(kWait);
      o.reset();
    };
    if (kind == 0) owner->rt.serial(std::move(task));
    if (kind == 1) owner->rt.spawn(std::move(task));
    if (kind == 2) owner->rt.blocking(std::move(task));
    owner.reset();
    go.set_value();
    EXPECT_EQ(gone.wait_for(kWait), std::future_status::ready);
  }
}

}  // namespace
}  // namespace mv::app
