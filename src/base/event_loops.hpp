#pragma once
// EventLoops: the one pool of event loops the program's servers run on (browser mode, the phone
// server, the preview). Each loop is an Asio io_context run by one thread of its own; a server
// hands each connection to one loop, where all its handlers run, so a connection needs no strand
// and costs no hand-over between threads.
//
// Everything is made up front: when the constructor returns, every loop, its reactor's
// descriptors and its thread exist, so a connection accepted later needs only its own descriptor
// (a server out of descriptors rests and tries again; it never finds a loop missing). The
// constructor throws std::system_error with the system's code (EMFILE, EAGAIN) when a descriptor
// or a thread cannot be had, having undone what it made.
//
// One order of shutting down, in stop() and the destructor: the loops stop, their threads are
// joined, then every loop's waiting work is destroyed before any loop is (a handler waiting in
// one loop may hold a socket or a timer of another). Sockets and timers made on the loops may be
// destroyed after stop() but before the pool; a server stops its pool before dropping the parts
// its handlers point to.
//
// Connections that carry requests one after another (browser mode's) are seated: place() fills a
// loop up to a few connections before it opens the next, so at a handful of busy connections a
// loop that wakes finds several requests waiting instead of one, and a thread woken per request
// is the exception. Past that every loop is filled evenly. A Seat counts its connection on its
// loop until it is dropped.
//
// next(), at(), place() and seat() may be called from any thread; stop() from one thread at a time, never from a
// loop's own thread. Asio's headers stay out of this one: only the servers' own translation units
// (which include Asio anyway) see what an io_context is.

#include <atomic>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace mv {

// The one pool of event loops of the program's servers: one io_context and thread per loop,
// all made by the constructor. Its methods may be called from any thread.
class EventLoops {
 public:
  // `threads` loops (at least one). Each thread blocks SIGPIPE (a peer gone mid-send is an EPIPE
  // there, never the end of the program; sendfile has no MSG_NOSIGNAL), then runs `on_thread`
  // when given, then its loop.
  explicit EventLoops(unsigned threads, std::function<void()> on_thread = {});
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The core count, between 2 and `most`: the usual size of a server's pool.
  static unsigned per_core(unsigned most);

  // How many loops; fixed from construction.
  unsigned size() const;
  // The loops in turn: where a new connection goes.
  boost::asio::io_context& next();
  boost::asio::io_context& at(unsigned i);

  // A connection counted on its loop while the seat is held (move-only; an empty one counts
  // nothing). It must be dropped before the pool is.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    Seat& operator=(Seat&& other) noexcept;
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

   private:
    friend class EventLoops;
    // Made only by seat(), which has already counted it.
    explicit Seat(std::atomic<unsigned>* count) : count_(count) {}
    std::atomic<unsigned>* count_ = nullptr;
  };
  // Where the next seated connection goes: the first loop with fewer than `fill` seated, else
  // the one with the fewest (the first of those).
  unsigned place(unsigned fill) const;
  // Counts a connection on loop i until the seat is dropped.
  Seat seat(unsigned i);
  // How many connections are seated on loop i now.
  unsigned seated(unsigned i) const;

  // Idempotent: stops, joins and empties every loop, in the order above.
  void stop();

  struct Impl;

 private:
  // Owns the loops and their threads; the destructor stops and joins them.
  std::unique_ptr<Impl> impl_;
};

}  // namespace mv
