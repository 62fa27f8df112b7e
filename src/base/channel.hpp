#pragma once
// A bounded channel between threads: several senders, one receiver. A sender waits while the
// channel is full, so a fast producer is held back by a slow consumer instead of filling memory;
// the receiver waits for the next item with a time limit. The channel closes for good when the
// last sender is done (the receiver then drains what is left and sees the end) or when the
// receiver closes it (every waiting and later send then fails at once).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace mv {

// A bounded channel between threads: any number of senders, held back while it is full,
// and one receiver. All of it is guarded by m_; any thread may call any method.
template <class T>
class BoundedChannel {
 public:
  enum class Got { item, empty, closed };

  // `senders`: how many senders will call sender_done().
  BoundedChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity ? capacity : 1), senders_(senders) {}

  // Waits while full; false once the receiver closed the channel.
  bool send(T item) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Moves every item waiting (up to `max`) into `out` at once, waiting up to `timeout` for the
  // first: `item` when some were taken, `empty` when the time ran out, `closed` when every
  // sender is done and nothing is left.
  template <class Out>
  Got receive_some(Out& out, std::size_t max, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    not_empty_.wait_for(lk, timeout, [&] { return !items_.empty() || senders_ == 0 || closed_; });
    if (items_.empty()) return senders_ == 0 || closed_ ? Got::closed : Got::empty;
    for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_all();
    return Got::item;
  }

  // One sender will send no more; when the last is done the receiver sees `closed`.
  void sender_done() {
    std::lock_guard lk(m_);
    if (senders_ > 0) --senders_;
    not_empty_.notify_all();
  }

  // The receiver is gone: what is queued is dropped and senders stop.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  // m_ guards every field below; not_full_ wakes senders, not_empty_ the receiver.
  std::mutex m_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool closed_ = false;
};

}  // namespace mv
