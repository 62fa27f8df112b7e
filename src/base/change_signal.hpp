#pragma once
// ChangeSignal: a count of changes a thread can sleep on. Whoever changes what a watcher reads
// raises it; the watcher sleeps until the count moves past the last one it saw (or its stop
// token is cancelled), so a watcher with nothing to do never wakes. A handle, like CancelToken:
// copies share one count.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.hpp"

namespace mv {

// A count of changes that threads sleep on: copies share one count; notify() may be called
// from any thread and wakes every waiter.
class ChangeSignal {
 public:
  ChangeSignal() : s_(std::make_shared<Shared>()) {}

  // One change: wakes every waiter. Cheap enough for any thread, under no lock of the waiter's.
  void raise() const {
    {
      std::lock_guard lk(s_->m);
      ++s_->count;
    }
    s_->cv.notify_all();
  }

  // The count now; it only grows.
  std::uint64_t count() const {
    std::lock_guard lk(s_->m);
    return s_->count;
  }

  // Sleeps until the count differs from `seen`, `stop` is cancelled, or `limit` has passed
  // (nothing: no limit). `seen` becomes the count now. False when `stop` is cancelled.
  bool wait(std::uint64_t& seen, const CancelToken& stop,
            std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const {
    auto s = s_;
    auto woken = stop.subscribe([s] {
      std::lock_guard lk(s->m);  // taken so the wake cannot fall between the test and the sleep
      s->cv.notify_all();
    });
    std::unique_lock lk(s->m);
    auto moved = [&] { return s->count != seen || stop.cancelled(); };
    if (limit) s->cv.wait_for(lk, *limit, moved);
    else s->cv.wait(lk, moved);
    seen = s->count;
    return !stop.cancelled();
  }

  // True when both are copies of one signal.
  bool operator==(const ChangeSignal& o) const { return s_ == o.s_; }

 private:
  // `m` guards `count` and is the lock `cv` waits with.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t count = 0;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace mv
