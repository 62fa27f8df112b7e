#include "app/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace mv::app {

namespace asio = boost::asio;

namespace {

// Runs one unit of work; a throw is written to standard error and goes no further.
void run_guarded(const Runtime::Task& task, const char* where) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] %s failed: %s\n", where, e.what());
  } catch (...) { std::fprintf(stderr, "[morrowvane] %s failed\n", where); }
}

// The run time whose thread this is (a worker, the serial thread, or a pool thread at work).
thread_local const void* tl_runtime = nullptr;

struct OwnThread {
  explicit OwnThread(const void* rt) : saved(tl_runtime) { tl_runtime = rt; }
  ~OwnThread() { tl_runtime = saved; }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;
  const void* saved;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& o) {
    io.emplace();
    guard.emplace(asio::make_work_guard(*io));
    pool.emplace(o.blocking_threads ? o.blocking_threads : 1);
  }

  // Posting and stopping: posts hold the lock shared; stop() takes it once, exclusively, to
  // set `stopped`, so no post is half-way while the loop and the pool are torn down.
  std::shared_mutex post_m;
  bool stopped = false;
  bool stopped_from_inside = false;
  std::mutex stop_m;  // one stop() at a time

  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::optional<asio::thread_pool> pool;

  // The serial command thread and its queue.
  std::mutex m;
  std::condition_variable cv;
  std::deque<Task> queue;
  bool serial_stopping = false;
  bool serial_busy = false;  // a task taken from the queue is running
  // The tasks queued or running, and serial_stopping, as run_here_if_idle reads them without
  // the lock: read-only calls from every request thread would otherwise all queue for it.
  // Changed under the lock; the count drops (release) only once its task has run.
  std::atomic<std::size_t> serial_load{0};
  std::atomic<bool> serial_closed{false};
  std::thread serial;
  std::thread::id serial_id;

  void serial_loop() {
    OwnThread own(this);
    for (;;) {
      Task next;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return serial_stopping || !queue.empty(); });
        if (serial_stopping) return;
        next = std::move(queue.front());
        queue.pop_front();
        serial_busy = true;
      }
      run_guarded(next, "command");
      std::lock_guard lk(m);
      serial_busy = false;
      serial_load.fetch_sub(1, std::memory_order_release);
    }
  }

  // Joins what stop() could not (the thread it was called on, and the pool), then drops the loop
  // and the pool. Called from outside those threads.
  void finish() {
    if (serial.joinable()) serial.join();
    for (auto& w : workers)
      if (w.joinable()) w.join();
    if (pool) {
      pool->join();
      pool.reset();
    }
    io.reset();
  }

  template <class F>
  void post_loop(F&& f) {
    std::shared_lock lk(post_m);
    if (stopped) return;
    asio::post(*io, std::forward<F>(f));
  }
};

Runtime::Runtime(RuntimeOptions opts) : impl_(std::make_shared<Impl>(opts)) {
  const unsigned n = opts.workers ? opts.workers : 1;
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] {
      OwnThread own(impl);
      impl->io->run();
    });
  }
  impl_->serial = std::thread([impl = impl_.get()] { impl->serial_loop(); });
  impl_->serial_id = impl_->serial.get_id();
}

Runtime::~Runtime() {
  stop();
  if (!impl_->stopped_from_inside) return;
  if (tl_runtime != impl_.get()) {
    impl_->finish();
    return;
  }
  // Ended from one of our own threads (the last holder of the application let go of it inside a
  // task): that thread is still inside our loop. A reaper waits for it and then tears down.
  std::thread([impl = std::move(impl_)] { impl->finish(); }).detach();
}

void Runtime::spawn(Task task) {
  impl_->post_loop([task = std::move(task)] { run_guarded(task, "task"); });
}

void Runtime::blocking(Task fn) {
  std::shared_lock lk(impl_->post_m);
  if (impl_->stopped) return;
  asio::post(*impl_->pool, [fn = std::move(fn), impl = impl_.get()] {
    OwnThread own(impl);
    run_guarded(fn, "blocking work");
  });
}

void Runtime::serial(Task fn) {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->serial_stopping) return;
    impl_->queue.push_back(std::move(fn));
    impl_->serial_load.fetch_add(1, std::memory_order_relaxed);
  }
  impl_->cv.notify_one();
}

Timer Runtime::after(std::chrono::milliseconds delay, Task task) {
  std::shared_lock lk(impl_->post_m);
  if (impl_->stopped) return Timer{};
  auto timer = std::make_shared<asio::steady_timer>(*impl_->io, delay);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timer, cancelled, task = std::move(task)](const boost::system::error_code& ec) {
    if (ec || cancelled->load()) return;
    run_guarded(task, "timer");
  });
  // The timer object is only touched on the loop's threads; cancelling also wakes its wait early
  // so the task is released at once.
  std::weak_ptr<Impl> weak_rt = impl_;
  std::weak_ptr<asio::steady_timer> weak_timer = timer;
  return Timer([cancelled, weak_rt, weak_timer] {
    cancelled->store(true);
    if (auto rt = weak_rt.lock()) {
      rt->post_loop([weak_timer] {
        if (auto t = weak_timer.lock()) t->cancel();
      });
    }
  });
}

namespace {
thread_local bool tl_commands_here = false;
}  // namespace

void Runtime::allow_commands_here() { tl_commands_here = true; }

bool Runtime::run_here_if_idle(Task& fn) {
  if (!tl_commands_here) return false;
  if (impl_->serial_closed.load(std::memory_order_acquire) || impl_->serial_load.load(std::memory_order_acquire) != 0)
    return false;
  run_guarded(fn, "command");
  return true;
}

bool Runtime::on_serial_thread() const { return std::this_thread::get_id() == impl_->serial_id; }

void Runtime::stop() {
  Impl& rt = *impl_;
  std::lock_guard stop_lk(rt.stop_m);
  {
    std::unique_lock lk(rt.post_m);
    if (rt.stopped) return;
    rt.stopped = true;
  }
  const bool inside = tl_runtime == &rt;
  rt.stopped_from_inside = inside;
  const auto me = std::this_thread::get_id();

  // The serial thread ends after the command it is running; queued ones are dropped (outside
  // the lock: dropping a call may answer it).
  std::deque<Task> dropped;
  {
    std::lock_guard lk(rt.m);
    rt.serial_stopping = true;
    rt.serial_closed.store(true, std::memory_order_release);
    dropped.swap(rt.queue);
  }
  rt.cv.notify_all();
  dropped.clear();
  if (rt.serial.joinable() && rt.serial.get_id() != me) rt.serial.join();

  // The task loop: running tasks finish, waiting ones are dropped with the loop.
  rt.guard.reset();
  rt.io->stop();
  for (auto& w : rt.workers)
    if (w.joinable() && w.get_id() != me) w.join();

  rt.pool->stop();
  if (inside) return;  // this thread is still in use; ~Runtime finishes the rest
  rt.pool->join();
  rt.pool.reset();
  rt.io.reset();
}

}  // namespace mv::app
