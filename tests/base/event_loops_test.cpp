// The servers' pool of event loops: made up front, shut down in one order.
#include "base/event_loops.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors_taken.hpp"

namespace mv {
namespace {

namespace net = boost::asio;

TEST(EventLoops, EveryLoopRunsOnAThreadOfItsOwnTakenInTurn) {
  std::atomic<int> started{0};
  EventLoops loops(3, [&] { ++started; });
  ASSERT_EQ(loops.size(), 3u);
  std::set<std::thread::id> threads;
  std::set<net::io_context*> order;
  for (int i = 0; i < 3; ++i) {
    net::io_context& loop = loops.next();
    order.insert(&loop);
    std::promise<std::thread::id> where;
    net::post(loop, [&] { where.set_value(std::this_thread::get_id()); });
    threads.insert(where.get_future().get());
  }
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(&loops.next(), &loops.at(0)) << "the fourth turn is the first loop's again";
  EXPECT_EQ(started.load(), 3);
  EXPECT_GE(EventLoops::per_core(4), 2u);
  EXPECT_LE(EventLoops::per_core(4), 4u);
}

// Seated connections fill a loop before the next takes any, then every loop evenly; a seat
// dropped, moved or moved over counts exactly once.
TEST(EventLoops, SeatedConnectionsFillALoopThenSpreadEvenly) {
  EventLoops loops(3);
  std::vector<EventLoops::Seat> seats;
  std::vector<unsigned> placed;
  for (int i = 0; i < 12; ++i) {
    const unsigned at = loops.place(2);
    placed.push_back(at);
    seats.push_back(loops.seat(at));
  }
  EXPECT_EQ(placed, (std::vector<unsigned>{0, 0, 1, 1, 2, 2, 0, 1, 2, 0, 1, 2}));
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(loops.seated(i), 4u);

  seats[2] = EventLoops::Seat();  // loop 1 gives one up
  EXPECT_EQ(loops.seated(1), 3u);
  EXPECT_EQ(loops.place(2), 1u) << "the loop with the fewest, once every loop has its fill";
  EventLoops::Seat moved(std::move(seats[0]));
  EXPECT_EQ(loops.seated(0), 4u);
  seats[0] = std::move(seats[4]);  // a seat on loop 2 moved over an empty one
  EXPECT_EQ(loops.seated(2), 4u);
  moved = std::move(seats[0]);  // loop 0's seat dropped for loop 2's
  EXPECT_EQ(loops.seated(0), 3u);
  EXPECT_EQ(loops.seated(2), 4u);
  seats.clear();
  EXPECT_EQ(loops.seated(0), 0u);
  EXPECT_EQ(loops.seated(1), 0u);
  EXPECT_EQ(loops.seated(2), 1u);
  moved = EventLoops::Seat();
  EXPECT_EQ(loops.seated(2), 0u);
  EXPECT_EQ(loops.place(2), 0u);
}

// Waiting work in one loop that holds a timer of another, both ways round: stopping destroys all
// of it before any loop goes (under the sanitizers a loop destroyed first is a use after free).
TEST(EventLoops, StoppingDestroysEveryLoopsWaitingWorkBeforeAnyLoop) {
  auto loops = std::make_unique<EventLoops>(2);
  auto in_second = std::make_shared<net::steady_timer>(loops->at(1), std::chrono::hours(1));
  auto in_first = std::make_shared<net::steady_timer>(loops->at(0), std::chrono::hours(1));
  std::promise<void> armed;
  net::post(loops->at(0), [&, in_second, in_first] {
    in_first->async_wait([in_second](const boost::system::error_code&) {});
    in_second->async_wait([in_first](const boost::system::error_code&) {});
    armed.set_value();
  });
  armed.get_future().get();
  std::weak_ptr<net::steady_timer> first = in_first, second = in_second;
  in_first.reset();
  in_second.reset();
  loops->stop();
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
  loops->stop();  // once is enough; again changes nothing
  loops.reset();
}

// Out of descriptors, making the loops fails with the system's code (not Asio's words) and
// leaves nothing behind; once descriptors are back, they are made.
TEST(EventLoopsOutOfDescriptors, MakingThemFailsWithTheSystemsCodeUntilTheyComeBack) {
  testing::DescriptorsTaken taken(1);
  ASSERT_TRUE(taken.taking());
  try {
    EventLoops loops(4);
    ADD_FAILURE() << "made without descriptors";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EMFILE);
    EXPECT_EQ(e.code().category(), std::system_category());
  }
  taken.give_back();
  EventLoops loops(4);
  EXPECT_EQ(loops.size(), 4u);
}

}  // namespace
}  // namespace mv
