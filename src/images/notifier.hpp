#pragma once
// A process-wide stop signal for work that may be under way in several places at once: every
// piece of work takes the token of the moment when it starts waiting, and signalling cancels
// that token (waking them all) and puts a fresh one in its place, so nothing is remembered for
// work that starts later. Once closed (at the program's exit) no new work gets a token.

#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.hpp"

namespace mv::images {

// The one process-wide stop signal of image work: signal() cancels the token every waiter holds
// now and hands out a fresh one. Every method may be called from any thread.
class Notifier {
 public:
  // The token of the work that starts waiting now; nothing once closed.
  std::optional<CancelToken> listen() {
    std::lock_guard lk(m_);
    if (closed_) return std::nullopt;
    return current_;
  }
  void signal() {
    CancelToken fired;
    {
      std::lock_guard lk(m_);
      fired = std::exchange(current_, CancelToken());
    }
    fired.cancel();
  }
  // Signals, and refuses every later listen.
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    signal();
  }

 private:
  // Guards current_ and closed_.
  std::mutex m_;
  CancelToken current_;
  bool closed_ = false;
};

}  // namespace mv::images
