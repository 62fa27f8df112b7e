#pragma once
// CancelToken: the one way long work is stopped. A shared flag plus a wake-up: whoever waits
// on the token (a sleeping retry loop, a process wait, an HTTP transfer's progress callback)
// sees the cancel at once instead of at its next time-out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mv {

class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<Shared>()) {}

  // Sets the flag (once) and wakes every waiter and every registered callback.
  void cancel() const {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lk(s_->m);
      if (s_->flag.exchange(true)) return;
      callbacks.swap(s_->callbacks);
    }
    s_->cv.notify_all();
    for (auto& cb : callbacks) cb();
  }

  bool cancelled() const { return s_->flag.load(); }

  // Sleeps up to `d`; returns true if the token was cancelled (at once when it already is).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, d, [&] { return s_->flag.load(); });
  }

  // Runs `cb` when the token is cancelled (at once, on this thread, if it already is).
  // Callbacks must be quick and must not throw.
  void on_cancel(std::function<void()> cb) const {
    {
      std::lock_guard lk(s_->m);
      if (!s_->flag.load()) {
        s_->callbacks.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  // The raw flag, for code that polls an atomic boolean (the cancel registry stores these).
  const std::atomic<bool>& flag() const { return s_->flag; }

  bool operator==(const CancelToken& o) const { return s_ == o.s_; }

 private:
  struct Shared {
    std::atomic<bool> flag{false};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace mv
