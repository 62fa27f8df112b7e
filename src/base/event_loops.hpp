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
// next() and at() may be called from any thread; stop() from one thread at a time, never from a
// loop's own thread. Asio's headers stay out of this one: only the servers' own translation units
// (which include Asio anyway) see what an io_context is.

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

  // Idempotent: stops, joins and empties every loop, in the order above.
  void stop();

  struct Impl;

 private:
  // Owns the loops and their threads; the destructor stops and joins them.
  std::unique_ptr<Impl> impl_;
};

}  // namespace mv
