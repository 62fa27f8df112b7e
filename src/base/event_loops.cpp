#include "base/event_loops.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mv {

namespace net = boost::asio;

namespace {

// shutdown() is protected in Asio; the pool needs it to destroy every loop's waiting handlers
// before it destroys any loop.
struct Loop : net::io_context {
  Loop() : net::io_context(1) {}
  using net::io_context::shutdown;
};

}  // namespace

struct EventLoops::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> turn{0};
  std::unique_ptr<std::atomic<unsigned>[]> seated;  // one count per loop
  std::mutex stop_m;
  bool stopped = false;  // stop_m

  void end() {
    std::lock_guard lk(stop_m);
    if (stopped) return;
    stopped = true;
    work.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    // A second round takes what the first handed on (operations cancelled by a socket closed
    // while another loop's handlers were destroyed).
    for (int round = 0; round < 2; ++round)
      for (auto& l : loops) l->shutdown();
  }
};

EventLoops::EventLoops(unsigned threads, std::function<void()> on_thread) : impl_(std::make_unique<Impl>()) {
  threads = std::max(threads, 1u);
  impl_->seated = std::make_unique<std::atomic<unsigned>[]>(threads);
  try {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        impl_->loops.push_back(std::make_unique<Loop>());
        impl_->work.push_back(net::make_work_guard(*impl_->loops.back()));
        // Makes the loop's reactor (its descriptors) now, not on its first connection, when the
        // program may have no descriptor left for it.
        net::ip::tcp::socket probe(*impl_->loops.back());
      }
    } catch (const boost::system::system_error& e) {
      // Asio's text names its own parts ("eventfd_select_interrupter: ..."); the code is what a
      // caller words its sentence from.
      throw std::system_error(std::error_code(e.code().value(), std::system_category()));
    }
    for (unsigned i = 0; i < threads; ++i)
      impl_->threads.emplace_back([loop = impl_->loops[i].get(), on_thread] {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        if (on_thread) on_thread();
        loop->run();
      });
  } catch (...) {
    impl_->end();
    throw;
  }
}

EventLoops::~EventLoops() { impl_->end(); }

unsigned EventLoops::per_core(unsigned most) {
  return std::clamp(std::thread::hardware_concurrency(), 2u, std::max(most, 2u));
}

unsigned EventLoops::size() const { return static_cast<unsigned>(impl_->loops.size()); }

net::io_context& EventLoops::next() { return *impl_->loops[impl_->turn.fetch_add(1) % impl_->loops.size()]; }

net::io_context& EventLoops::at(unsigned i) { return *impl_->loops.at(i); }

EventLoops::Seat& EventLoops::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
}

EventLoops::Seat::~Seat() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

unsigned EventLoops::place(unsigned fill) const {
  const unsigned n = size();
  unsigned fewest = 0;
  unsigned fewest_count = impl_->seated[0].load(std::memory_order_relaxed);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned c = impl_->seated[i].load(std::memory_order_relaxed);
    if (c < fill) return i;
    if (c < fewest_count) {
      fewest = i;
      fewest_count = c;
    }
  }
  return fewest;
}

EventLoops::Seat EventLoops::seat(unsigned i) {
  auto& count = impl_->seated[i % size()];
  count.fetch_add(1, std::memory_order_relaxed);
  return Seat(&count);
}

unsigned EventLoops::seated(unsigned i) const { return impl_->seated[i % size()].load(std::memory_order_relaxed); }

void EventLoops::stop() { impl_->end(); }

}  // namespace mv
