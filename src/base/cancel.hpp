#pragma once
// CancelToken: the one way long work is stopped. A shared flag plus a wake-up: whoever waits
// on the token (a sleeping retry loop, a process wait, an HTTP transfer's poll) sees the cancel
// at once instead of at its next time-out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mv {

// A shared flag that stops work: copies share one state, so any thread may cancel and any
// thread may wait on it or register a callback. Once cancelled it stays so.
class CancelToken {
  struct Slot {
    std::mutex m;  // held while the callback runs, so a Subscription can wait it out
    std::function<void()> fn;
  };
  struct Shared;

 public:
  // A new token, not cancelled.
  CancelToken() : s_(std::make_shared<Shared>()) {}

  // Ends a callback registered with subscribe(): once it is dropped the callback will not run,
  // and a run already under way on another thread has finished.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : owner_(std::move(o.owner_)), slot_(std::move(o.slot_)) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
        slot_ = std::move(o.slot_);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Drops the callback now (see the class); safe to call twice.
    void reset() {
      if (!slot_) return;
      {
        std::lock_guard lk(slot_->m);
        slot_->fn = nullptr;
      }
      if (auto owner = owner_.lock()) {
        std::lock_guard lk(owner->m);
        auto& v = owner->slots;
        v.erase(std::remove(v.begin(), v.end(), slot_), v.end());
      }
      slot_.reset();
      owner_.reset();
    }

   private:
    friend class CancelToken;
    // Made by subscribe() alone.
    Subscription(const std::shared_ptr<Shared>& owner, std::shared_ptr<Slot> slot)
        : owner_(owner), slot_(std::move(slot)) {}
    std::weak_ptr<Shared> owner_;
    std::shared_ptr<Slot> slot_;
  };

  // Sets the flag (once) and wakes every waiter and every registered callback.
  void cancel() const {
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lk(s_->m);
      if (s_->flag.exchange(true)) return;
      slots.swap(s_->slots);
    }
    s_->cv.notify_all();
    for (auto& slot : slots) {
      std::lock_guard lk(slot->m);
      if (slot->fn) std::exchange(slot->fn, nullptr)();
    }
  }

  // Lock-free; may be polled from any thread.
  bool cancelled() const { return s_->flag.load(); }

  // Sleeps up to `d`; returns true if the token was cancelled (at once when it already is).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, d, [&] { return s_->flag.load(); });
  }

  // Runs `cb` when the token is cancelled (at once, on this thread, if it already is), unless
  // the returned Subscription has been dropped first. Callbacks must be quick, must not throw
  // and must not drop their own Subscription.
  [[nodiscard]] Subscription subscribe(std::function<void()> cb) const {
    auto slot = std::make_shared<Slot>();
    slot->fn = std::move(cb);
    {
      std::lock_guard lk(s_->m);
      if (!s_->flag.load()) {
        s_->slots.push_back(slot);
        return Subscription(s_, slot);
      }
    }
    std::exchange(slot->fn, nullptr)();
    return {};
  }

  // subscribe() for the token's whole life.
  void on_cancel(std::function<void()> cb) const {
    auto sub = subscribe(std::move(cb));
    sub.slot_.reset();  // keep the slot in the token's list; nothing removes it
    sub.owner_.reset();
  }

  // The callbacks still waiting for a cancel (those of dropped Subscriptions are gone).
  std::size_t callbacks() const {
    std::lock_guard lk(s_->m);
    return s_->slots.size();
  }

  // True when both are copies of one token.
  bool operator==(const CancelToken& o) const { return s_ == o.s_; }

 private:
  // `m` guards `slots` and is the lock `cv` waits with; `flag` is set under it and read without.
  struct Shared {
    std::atomic<bool> flag{false};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Slot>> slots;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace mv
