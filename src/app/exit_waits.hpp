#pragma once
// The threads of the program that the exit waits for. A thread that holds the application past
// the command that started it (an agent run's task) is counted while it works; the exit waits,
// within its bound, until none is left before it stops the run time, lets the states go and
// returns from main. Otherwise such a thread, slowed by a busy machine, would still be running
// while the run time, the states or the process's own statics are destroyed under it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace mv::app {

// The one count of such threads in the process; every member may be called from any thread.
class ExitWaits {
  struct Count {
    std::mutex m;
    std::condition_variable idle;
    std::size_t held = 0;
  };
  // Never destroyed: a counted thread may end after main has returned (the exit's bound ran out
  // and the process is ending), and must find its count still there.
  static Count& count() {
    static Count* c = new Count;
    return *c;
  }

 public:
  // Counted from its making (on the thread that starts the work, so the exit cannot miss work
  // not yet begun) until done() or its end. Move-only; any thread.
  class Held {
   public:
    Held() : live_(true) {
      std::lock_guard lk(count().m);
      ++count().held;
    }
    Held(Held&& o) noexcept : live_(std::exchange(o.live_, false)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { done(); }
    // Call once the work has let go of everything it held of the application.
    void done() {
      if (!std::exchange(live_, false)) return;
      Count& c = count();
      std::lock_guard lk(c.m);
      if (--c.held == 0) c.idle.notify_all();
    }

   private:
    // Whether this hold still counts: false once done() ran or it was moved from.
    bool live_;
  };

  // Runs `work` on a thread of its own, counted until `work` has returned and everything it
  // captured is gone (the last hold of the application may be among them).
  template <class F>
  static void spawn(F&& work) {
    std::thread([held = Held(), work = std::forward<F>(work)]() mutable {
      {
        auto running = std::move(work);
        running();
      }
      held.done();
    }).detach();
  }

  // True once nothing is held, false when `limit` ran out first.
  static bool wait_idle(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock lk(c.m);
    return c.idle.wait_for(lk, limit, [&] { return c.held == 0; });
  }
};

}  // namespace mv::app
