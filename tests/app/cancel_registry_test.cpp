/*
 * Checks how running jobs are cancelled by key. Registering a key yields a guard that owns the
 * entry and shows its flag; cancelling the key sets that flag, and the guard's end removes the
 * entry. Registering a key again replaces the entry, so the order in which guards end matters, and
 * cancel_all also affects registrations made after it.
 */
#include "app/cancel_registry.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace mv::app {
namespace {

TEST(CancelRegistry, CancelSetsTheFlagOfExactlyThatKey) {
  CancelRegistry reg;
  auto chat = reg.register_key("chat-1");
  auto pull = reg.register_key("pull:llama3");
  reg.cancel("chat-1");
  EXPECT_TRUE(chat.cancelled());
  EXPECT_FALSE(pull.cancelled());
  reg.cancel("chat-1");
  EXPECT_TRUE(chat.cancelled());

  // Near misses of both keys: empty, a prefix, a trailing space, another case. Keys match only as
  // a whole.
  for (const char* other : {"", "chat-", "chat-1 ", "CHAT-1", "pull:"}) reg.cancel(other);
  EXPECT_FALSE(pull.cancelled());
}

TEST(CancelRegistry, SecondRegistrationReplacesTheFirstAndOnlyItsOwnGuardRemovesIt) {
  CancelRegistry reg;
  // Held by pointer so that the test can choose when each guard ends.
  auto first = std::make_unique<CancelGuard>(reg.register_key("k"));
  auto second = reg.register_key("k");
  reg.cancel("k");
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second.cancelled());

  // The replaced registration ending must not take the running one's entry with it: that job
  // could no longer be cancelled, not even at exit.
  auto third = std::make_unique<CancelGuard>(reg.register_key("k"));
  first.reset();
  reg.cancel("k");
  EXPECT_TRUE(third->cancelled());
  third.reset();
  auto fourth = reg.register_key("other");
  reg.cancel_all();
  EXPECT_TRUE(fourth.cancelled());
}

TEST(CancelRegistry, DroppedGuardLeavesNothingToCancel) {
  CancelRegistry reg;
  std::optional<CancelToken> token;
  {
    auto g = reg.register_key("library:index:7");
    CancelGuard moved(std::move(g));  // a moved-from guard removes nothing
    reg.cancel("library:index:7");
    EXPECT_TRUE(moved.cancelled());
    // A new registration starts uncancelled although the same key was cancelled just before. Its
    // token outlives the guard, which lets the last check see that no entry is left to cancel.
    auto again = reg.register_key("library:index:7");
    token = again.token();
  }
  reg.cancel("library:index:7");
  EXPECT_FALSE(token->cancelled());
}

TEST(CancelRegistry, CancelAllReachesEveryKeyAndEveryLaterOne) {
  CancelRegistry reg;
  auto chat = reg.register_key("chat-1");
  auto pull = reg.register_key("pull:llama3");
  bool woken = false;
  auto sub = pull.token().subscribe([&] { woken = true; });
  reg.cancel_all();
  EXPECT_TRUE(chat.cancelled());
  EXPECT_TRUE(pull.cancelled());
  // Read straight after cancel_all, so subscribers must have been called before it returns.
  EXPECT_TRUE(woken);
  // Work that starts while the program is ending is stopped before it begins.
  auto late = reg.register_key("idea:1");
  EXPECT_TRUE(late.cancelled());
}

class CancelByKeyTest : public testing::AppTest {};

TEST_F(CancelByKeyTest, ArenaContendersOnlyAsManyAsRegistered) {
  std::vector<CancelGuard> guards;
  // Growing the vector relocates the guards, and their registrations must survive that.
  for (int i = 0; i < 3; ++i) guards.push_back(state().cancels.register_key("arena:r1:" + std::to_string(i)));
  // Numbers 3 to 5 were never registered; cancelling them must simply do nothing.
  for (int i = 0; i <= 5; ++i) state().cancel_by_key("arena:r1:" + std::to_string(i));
  for (const auto& g : guards) EXPECT_TRUE(g.cancelled()) << g.key();
}

}  // namespace
}  // namespace mv::app
