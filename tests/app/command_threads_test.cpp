// Where commands run: sync commands one at a time, in arrival order, on the one serial command
// thread; async commands many at a time on the workers; channel messages in send order, also
// after the call has been answered.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "support/command_driver.hpp"
#include "support/gate.hpp"

namespace mv::app {
namespace {

using mv::testing::Answer;
using mv::testing::CommandDriver;
using mv::testing::kWait;
using mv::testing::PendingCall;
using mv::testing::TestApp;

using mv::testing::Gate;

std::string n_args(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

TEST(CommandThreads, SyncCommandsRunOneAtATimeInArrivalOrderOnTheCommandThread) {
  struct Log {
    std::mutex m;
    std::vector<std::uint32_t> order;
    std::set<std::thread::id> threads;
    bool all_on_serial_thread = true;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
  };
  auto log = std::make_shared<Log>();
  CommandTable t;
  t.sync("test_sync_record",
         [log](AppHandle& app, std::uint32_t n) {
           const int now = ++log->inside;
           int seen = log->most.load();
           while (now > seen && !log->most.compare_exchange_weak(seen, now)) {
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for an overlap to show
           {
             std::lock_guard lk(log->m);
             log->order.push_back(n);
             log->threads.insert(std::this_thread::get_id());
             log->all_on_serial_thread = log->all_on_serial_thread && app.runtime().on_serial_thread();
           }
           --log->inside;
         },
         app_handle(), arg<std::uint32_t>("n"));
  CommandDriver d(t, std::make_shared<TestApp>(RuntimeOptions{4, 4}));

  std::vector<PendingCall> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(d.start("test_sync_record", n_args(i)));
  for (auto& c : calls) EXPECT_TRUE(c.wait().ok);

  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(log->order, expected);
  EXPECT_EQ(log->most.load(), 1);
  ASSERT_EQ(log->threads.size(), 1u);
  EXPECT_NE(*log->threads.begin(), std::this_thread::get_id());
  EXPECT_TRUE(log->all_on_serial_thread);
}

TEST(CommandThreads, ASlowSyncCommandDoesNotHoldTheCallerAndHoldsTheNextOne) {
  auto gate = std::make_shared<Gate>();
  auto second_ran_early = std::make_shared<std::atomic<bool>>(false);
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  CommandTable t;
  t.sync("test_sync_slow", [gate, first_done] {
    const bool opened = gate->wait();
    first_done->store(true);
    return opened;
  });
  t.sync("test_sync_after", [first_done, second_ran_early] { second_ran_early->store(!first_done->load()); });
  CommandDriver d(t);

  auto slow = d.start("test_sync_slow");  // returns although the body is stuck at the gate
  auto after = d.start("test_sync_after");
  EXPECT_TRUE(slow.handled());
  EXPECT_FALSE(slow.answered());
  gate->open();
  Answer a = slow.wait();
  EXPECT_TRUE(a.ok && a.value == true) << a;
  EXPECT_TRUE(after.wait().ok);
  EXPECT_FALSE(second_ran_early->load());
}

// A read-only sync command skips the hop to the serial thread only on a thread that allowed it
// and only while no sync command is queued or running: it never overtakes one that came first.
TEST(CommandThreads, AReadOnlyCommandRunsHereOnlyWhenNoSyncCommandIsAheadOfIt) {
  auto gate = std::make_shared<Gate>();
  auto slow_done = std::make_shared<std::atomic<bool>>(false);
  CommandTable t;
  t.sync("test_sync_slow", [gate, slow_done] {
    const bool opened = gate->wait();
    slow_done->store(true);
    return opened;
  });
  t.sync_read(
      "test_sync_read",
      [slow_done](AppHandle& app) {
        return json::Ordered{{"slow_done", slow_done->load()}, {"here", !app.runtime().on_serial_thread()}};
      },
      app_handle());
  ASSERT_TRUE(t.find("test_sync_read")->reads_only);
  ASSERT_FALSE(t.find("test_sync_slow")->reads_only);
  CommandDriver d(t);

  // Not allowed on this thread (as on the window's): it hops.
  EXPECT_EQ(d.ok("test_sync_read")["here"], false);

  std::thread caller([&] {
    Runtime::allow_commands_here();
    // Idle: it runs on this thread.
    EXPECT_EQ(d.ok("test_sync_read")["here"], true);
    // Behind a sync command still running: it waits for it, on the serial thread.
    auto slow = d.start("test_sync_slow");
    auto read = d.start("test_sync_read");
    gate->open();
    EXPECT_TRUE(slow.wait().ok);
    const Answer a = read.wait();
    EXPECT_EQ(a.value["slow_done"], true) << a;
    EXPECT_EQ(a.value["here"], false) << a;
  });
  caller.join();
}

TEST(CommandThreads, AsyncCommandsRunManyAtATime) {
  // Each call waits until all four are inside their bodies at once: one at a time they would
  // each give up and answer false.
  constexpr int kCalls = 4;
  struct Meet {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
  };
  auto meet = std::make_shared<Meet>();
  CommandTable t;
  t.async("test_async_meet", [meet] {
    std::unique_lock lk(meet->m);
    ++meet->inside;
    meet->cv.notify_all();
    return meet->cv.wait_for(lk, kWait, [&] { return meet->inside >= kCalls; });
  });
  CommandDriver d(t, std::make_shared<TestApp>(RuntimeOptions{kCalls, 2}));
  std::vector<PendingCall> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(d.start("test_async_meet"));
  for (auto& c : calls) {
    Answer a = c.wait();
    EXPECT_TRUE(a.ok && a.value == true) << a;
  }
}

TEST(CommandThreads, ChannelMessagesKeepSendOrderAcrossConcurrentCallsAndAfterTheAnswer) {
  constexpr int kCalls = 8;
  constexpr std::uint32_t kEach = 50;
  auto gate = std::make_shared<Gate>();
  CommandTable t;
  // Sends n messages, answers, and sends n more (and one binary frame) once the gate opens.
  t.async("test_stream",
          [gate](AppHandle& app, std::uint32_t n, const ChannelPtr& ch) {
            for (std::uint32_t i = 0; i < n; ++i) ch->send(json::Ordered{{"i", i}});
            app.runtime().blocking([gate, ch, n] {
              gate->wait();
              for (std::uint32_t i = n; i < 2 * n; ++i) ch->send(json::Ordered{{"i", i}});
              ch->send_bytes({0xFF, 0x00, static_cast<std::uint8_t>(n)});
            });
            return n;
          },
          app_handle(), arg<std::uint32_t>("n"), channel("onEvent"));
  CommandDriver d(t, std::make_shared<TestApp>(RuntimeOptions{4, 4}));

  std::vector<PendingCall> calls;
  for (int c = 1; c <= kCalls; ++c) {
    calls.push_back(d.start("test_stream", "{\"n\":" + std::to_string(kEach) + ",\"onEvent\":{\"__channel\":" +
                                               std::to_string(c) + "}}"));
  }
  for (int c = 1; c <= kCalls; ++c) {
    Answer a = calls[c - 1].wait();
    ASSERT_TRUE(a.ok) << a;
    // At the answer: what was sent before it, and nothing of what comes after.
    EXPECT_EQ(d.channel(c).size(), kEach);
  }
  gate->open();
  for (int c = 1; c <= kCalls; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    auto& ch = d.channel(c);
    ASSERT_TRUE(ch.wait_for(2 * kEach + 1));
    auto msgs = ch.messages();
    ASSERT_EQ(msgs.size(), 2 * kEach + 1);
    for (std::uint32_t i = 0; i < 2 * kEach; ++i) {
      ASSERT_FALSE(msgs[i].is_bytes());
      EXPECT_EQ(json::write(*msgs[i].data), "{\"i\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(msgs.back().is_bytes());
    EXPECT_EQ(msgs.back().bytes, (std::vector<std::uint8_t>{0xFF, 0x00, kEach}));
  }
}

}  // namespace
}  // namespace mv::app
