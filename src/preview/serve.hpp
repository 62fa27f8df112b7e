#pragma once
// The static preview server: one folder served over plain HTTP/1.1 on 127.0.0.1, behind a random
// token that is the first segment of every address. GET and HEAD only, one byte range at most,
// nothing cached, no hidden file (no path component starting with "."), nothing outside the
// folder however links point.
//
// Files are opened beneath a descriptor of the root (openat2, RESOLVE_BENEATH) and the opened
// file's own path (/proc/self/fd) is checked again, so a link such as "a.txt -> .env" is
// refused, and the descriptor that was checked is the one that is sent: nothing is reopened by
// path after the check. A connection gets 30 s to start a request and 5 s to finish its head.
//
// Nothing is refused for being one too many: a request waits its turn for a permit, and a
// connection over the cap waits in line while the oldest connection that holds no request
// (idle between requests, or still sending its head) is closed to make room, as nginx does.
// Out of descriptors, the listener rests and tries again; it never spins.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loops.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace mv::preview {

// The preview servers' clock.
using Clock = std::chrono::steady_clock;

// A counting gate whose takers wait their turn, first come first served. Thread-safe; taking at
// once and giving back cost no lock while nobody waits.
class PermitGate {
 public:
  explicit PermitGate(int permits) : free_(permits) {}
  using Grant = std::function<void()>;

  // A permit now, or false when none is free.
  bool try_take();
  // Takes a permit now (true), or queues `granted`, called once with the permit on the thread
  // that gives one back (false). `ticket` names the wait for cancel().
  bool take_or_wait(std::uint64_t& ticket, Grant granted);
  // Leaves the queue; false when the permit was granted already (the grant is on its way).
  bool cancel(std::uint64_t ticket);
  void give();
  void set_free(int permits);  // for tests: the permits free now
  int free() const { return free_.load(); }

 private:
  // free_ and waiting_ are read without the lock; m_ guards the tickets and the queue.
  std::atomic<int> free_;
  std::atomic<int> waiting_{0};
  std::mutex m_;
  std::uint64_t next_ticket_ = 0;                      // m_
  std::deque<std::pair<std::uint64_t, Grant>> queue_;  // m_
};

// The shared state of one server.
struct StaticServerState {
  std::filesystem::path root;  // canonical
  std::string token;           // 32 lowercase hexadecimal digits
  std::uint16_t port = 0;
  process::Fd root_fd{};  // the root, opened (O_PATH) once when the server starts
  PermitGate request_permits{32};

  void touch();  // last_request = now
  Clock::time_point last_request() const;
  void set_last_request(Clock::time_point t);

 private:
  // Guards last_.
  mutable std::mutex m_;
  Clock::time_point last_ = Clock::now();
};

// What a request path is served as; `fd` is owned by the target.
struct ResolvedTarget {
  enum class Kind { file, listing, refused };
  Kind kind = Kind::refused;
  process::Fd fd{};              // file: the opened, checked file
  std::filesystem::path path{};  // file: its real path
  std::uint64_t size = 0;        // file: its length
  bool regular = false;          // file: a regular file (anything else is answered 404)
  int status = 404;              // refused
};

// Maps a request path ("/<token>/rest", query removed) to what is served.
// `root_fd`: an O_PATH descriptor of root, or -1 to open one for this call.
ResolvedTarget resolve_served_file(const std::filesystem::path& root, std::string_view token, std::string_view path,
                                   int root_fd = -1);

// A Range header's reading: inclusive first and last bytes when partial.
struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// One "bytes=" range of a file of `length` bytes; several ranges or another unit give the whole.
ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t length);

// A server's time limits; a connection past one is closed.
struct ServeLimits {
  std::chrono::milliseconds idle{30000};         // to the first byte of a request
  std::chrono::milliseconds head{5000};          // from there to the end of its head
  std::chrono::milliseconds permit_wait{10000};  // a request waiting for a permit; then 503
  std::chrono::milliseconds send{30000};         // a body's write that makes no progress
  int connections = 64;                          // at once; one more waits while the oldest free connection is closed
};

class ServePool;

// A running server. stop() closes the listener at once; requests in progress finish, idle
// connections close.
class StaticServer {
 public:
  // Binds 127.0.0.1: first at `port_hint` when it is given (and at least 1024, not 1420), then
  // at a port the system picks. The state's port is set to the bound one.
  static Result<std::shared_ptr<StaticServer>> start(ServePool& pool, std::shared_ptr<StaticServerState> state,
                                                     std::optional<std::uint16_t> port_hint, ServeLimits limits = {});
  ~StaticServer();

  // stop() closes the listener and every connection (once; any thread); the rest read what start set.
  void stop();
  bool stopped() const;
  const std::shared_ptr<StaticServerState>& state() const;
  std::uint16_t port() const;
  std::string address() const;  // "http://127.0.0.1:{port}/{token}/"

  struct Core;

 private:
  // Made by start() alone; the core is shared with the server's connections.
  explicit StaticServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The event loops the preview servers run on (base/event_loops.hpp: made up front, descriptors
// and all, so a connection later needs only its own; stopped in the pool's one order). Throws
// std::system_error when the system has no descriptor or thread left for it. Its servers are
// stopped before it is dropped.
class ServePool : public EventLoops {
 public:
  explicit ServePool(unsigned threads = 0);  // 0: the core count, between 2 and 8
  unsigned threads() const { return size(); }
};

}  // namespace mv::preview
