#pragma once
// Gate: a flag a test opens; code under test (a scripted worker, a command body) waits at it.
// Waiters give up after a generous bound, so a test that never opens it fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mv::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once the gate is open; false when `limit` ran out first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace mv::testing
