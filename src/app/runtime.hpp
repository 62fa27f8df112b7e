#pragma once
// The run time: the threads that work which is not the window's runs on.
//
//   spawn(task)      a task on the worker threads (a few threads driving one event loop). Async
//                    commands run here, many at a time.
//   blocking(fn)     blocking work (database, files, git, child processes) on the blocking pool.
//   serial(fn)       the one serial command thread: sync commands run here one at a time, in the
//                    order they were handed over, so a slow one never holds up the window.
//   after(d, fn)     fn as a task once d has passed, unless the returned Timer is cancelled first.
//   on_blocking(fn)  fn on the blocking pool; its result arrives later through a Later<T>.
//
// Every call returns at once and is safe from any thread. A task that throws is caught and
// written to standard error; it never takes a thread down. After stop() new work is dropped.
//
// Later<T> / Promise<T>: a result that is finished elsewhere. An async command body may return
// a Later<T> instead of its value; the command table answers the call when the promise is kept.
// A promise whose last copy is dropped without being kept settles with a failure, so a call is
// never left without an answer.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace mv::app {

// ---- Later / Promise --------------------------------------------------------------------------

// A result finished elsewhere (see above): Later is read once, Promise keeps it.
template <class T>
class Later;
template <class T>
class Promise;

namespace detail {

// The state one Later and its Promise share; m_ guards every field.
template <class T>
class LaterState {
 public:
  // Keeps the first result; later ones are ignored.
  void settle(Result<T> r) {
    std::function<void(Result<T>)> cb;
    {
      std::lock_guard lk(m_);
      if (settled_) return;
      settled_ = true;
      if (!then_) {
        value_.emplace(std::move(r));
        return;
      }
      cb = std::move(then_);
    }
    cb(std::move(r));
  }

  // Runs f with the result: at once (on this thread) when it is already there, else on the
  // thread that settles. Only the first continuation counts.
  void on_settle(std::function<void(Result<T>)> f) {
    std::optional<Result<T>> ready;
    {
      std::lock_guard lk(m_);
      if (has_then_) return;
      has_then_ = true;
      if (!value_) {
        then_ = std::move(f);
        return;
      }
      ready.emplace(std::move(*value_));
      value_.reset();
    }
    f(std::move(*ready));
  }

 private:
  // Guards settled_, has_then_, value_ and then_.
  std::mutex m_;
  bool settled_ = false;
  bool has_then_ = false;
  std::optional<Result<T>> value_;
  std::function<void(Result<T>)> then_;
};

// Shared by every copy of one Promise; the last copy to go settles a promise nobody kept.
template <class T>
struct PromiseKeeper {
  explicit PromiseKeeper(std::shared_ptr<LaterState<T>> s) : state(std::move(s)) {}
  PromiseKeeper(const PromiseKeeper&) = delete;
  PromiseKeeper& operator=(const PromiseKeeper&) = delete;
  ~PromiseKeeper() {
    if (state) state->settle(fail("The work ended without giving an answer."));
  }
  std::shared_ptr<LaterState<T>> state;
};

}  // namespace detail

// The reading end: one continuation, run on the thread that settles (or at once when settled).
template <class T>
class Later {
 public:
  using value_type = T;
  // Runs f(Result<T>) once the result is there (see LaterState::on_settle).
  void then(std::function<void(Result<T>)> f) const { state_->on_settle(std::move(f)); }

 private:
  friend class Promise<T>;
  // Made by make_later() alone.
  template <class U>
  friend std::pair<Later<U>, Promise<U>> make_later();
  explicit Later(std::shared_ptr<detail::LaterState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::LaterState<T>> state_;
};

// The keeping end: copyable, and any thread may resolve it; dropping the last copy unkept
// settles the Later with "The work ended without giving an answer."
template <class T>
class Promise {
 public:
  // Keeps the promise; only the first call counts.
  void resolve(Result<T> r) const { keeper_->state->settle(std::move(r)); }
  void resolve() const requires std::is_void_v<T> { keeper_->state->settle(Status{}); }

 private:
  template <class U>
  friend std::pair<Later<U>, Promise<U>> make_later();
  // Made by make_later() alone.
  explicit Promise(std::shared_ptr<detail::LaterState<T>> s)
      : keeper_(std::make_shared<detail::PromiseKeeper<T>>(std::move(s))) {}
  std::shared_ptr<detail::PromiseKeeper<T>> keeper_;
};

// A new Later and the Promise that settles it.
template <class T>
std::pair<Later<T>, Promise<T>> make_later() {
  auto s = std::make_shared<detail::LaterState<T>>();
  return {Later<T>(s), Promise<T>(s)};
}

// Whether a body's return type is a Later, which the command table answers when it settles.
template <class T>
struct is_later : std::false_type {};
template <class T>
struct is_later<Later<T>> : std::true_type {};

// The T of a body's return type R once Result<> is taken off: Result<U> -> U, Status -> void.
template <class R>
struct result_value {
  using type = R;
};
template <class U>
struct result_value<Result<U>> {
  using type = U;
};

// ---- Runtime ----------------------------------------------------------------------------------

// A pending timer. cancel() stops it unless it has already fired; dropping the handle does not.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() const {
    if (cancel_) cancel_();
  }

 private:
  // Empty for a Timer made by default: cancel() then does nothing.
  std::function<void()> cancel_;
};

// The pool sizes; the program uses the defaults.
struct RuntimeOptions {
  unsigned workers = 4;           // threads of the task loop
  unsigned blocking_threads = 8;  // threads of the blocking pool
};

// The program's threads (see above). One per program, made by start-up and reached through the
// application handle; every method may be called from any thread.
class Runtime {
 public:
  using Task = std::function<void()>;

  // Starts every thread; the destructor stops them. Neither copied nor moved.
  explicit Runtime(RuntimeOptions opts = {});
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // See the table above; each returns at once, and drops its work after stop().
  void spawn(Task task);
  void blocking(Task fn);
  void serial(Task fn);
  Timer after(std::chrono::milliseconds delay, Task task);

  // fn() on the blocking pool. fn may return a value, a Result<U>, a Status or nothing; a throw
  // becomes a failure with the exception's text.
  template <class F>
  auto on_blocking(F fn) -> Later<typename result_value<std::invoke_result_t<F&>>::type> {
    using R = std::invoke_result_t<F&>;
    using U = typename result_value<R>::type;
    auto [later, promise] = make_later<U>();
    blocking([fn = std::move(fn), promise = promise]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise.resolve(Status{});
        } else {
          promise.resolve(fn());
        }
      } catch (const std::exception& e) { promise.resolve(fail(e.what())); } catch (...) {
        promise.resolve(fail("The work failed unexpectedly."));
      }
    });
    return later;
  }

  // True on the serial command thread.
  bool on_serial_thread() const;

  // A read-only sync command may skip the hop to the serial thread: run_here_if_idle runs fn on
  // the calling thread, at once, when that thread allowed it (allow_commands_here) and the serial
  // thread has nothing queued or running, so every sync command that arrived before it has
  // finished; otherwise it returns false and the caller hands fn to serial(). Only threads that
  // may wait for the database lock call allow_commands_here (the browser bridge's request
  // threads), never the window's thread.
  bool run_here_if_idle(Task& fn);
  static void allow_commands_here();

  // Ends the run time: work not yet started is dropped, running work is waited for. Idempotent.
  // Called from one of the run time's own threads, it cannot wait for that thread; the rest of
  // the teardown then happens when the Runtime is destroyed (from that thread too, if need be).
  void stop();

 private:
  struct Impl;
  // Shared with the threads, so work that runs during teardown still finds it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace mv::app
