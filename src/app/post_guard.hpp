#pragma once
// The guard of a server's I/O contexts: work that may finish after the server stopped (a late
// reply, a channel message, a streamed piece) posts through it, and once the server has ended
// it nothing more is posted to contexts that are going away.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace mv::app {

// Posts work to a server's executor only while the server lives; shared by the server and its
// handlers, and any thread may post.
class PostGuard {
 public:
  // Posts `f` to `ex` while the server runs; drops it afterwards.
  template <class Executor, class F>
  void post(const Executor& ex, F&& f) {
    std::lock_guard lk(m_);
    if (alive_) boost::asio::post(ex, std::forward<F>(f));
  }
  bool is_alive() {
    std::lock_guard lk(m_);
    return alive_;
  }
  // Ends posting; true for the one call that ended it. A post under way finishes first.
  bool end() {
    std::lock_guard lk(m_);
    return std::exchange(alive_, false);
  }

 private:
  // Guards alive_; held while a post is made, so none lands after end().
  std::mutex m_;
  bool alive_ = true;
};
using PostGuardPtr = std::shared_ptr<PostGuard>;

}  // namespace mv::app
