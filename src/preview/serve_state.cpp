// The static preview server's shared state and its gate of request permits.
#include <algorithm>
#include <mutex>
#include <vector>

#include "preview/serve.hpp"

namespace mv::preview {

// ---- state ---------------------------------------------------------------------------------

void StaticServerState::touch() { set_last_request(Clock::now()); }

Clock::time_point StaticServerState::last_request() const {
  std::lock_guard lk(m_);
  return last_;
}

void StaticServerState::set_last_request(Clock::time_point t) {
  std::lock_guard lk(m_);
  last_ = t;
}

bool PermitGate::try_take() {
  int have = free_.load();
  while (have > 0)
    if (free_.compare_exchange_weak(have, have - 1)) return true;
  return false;
}

bool PermitGate::take_or_wait(std::uint64_t& ticket, Grant granted) {
  if (try_take()) return true;
  std::lock_guard lk(m_);
  // Counted as waiting before the second try: a permit given back in between is then either
  // taken here or handed to the queue by give().
  waiting_.fetch_add(1);
  if (try_take()) {
    waiting_.fetch_sub(1);
    return true;
  }
  ticket = ++next_ticket_;
  queue_.emplace_back(ticket, std::move(granted));
  return false;
}

bool PermitGate::cancel(std::uint64_t ticket) {
  std::lock_guard lk(m_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& w) { return w.first == ticket; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  waiting_.fetch_sub(1);
  return true;
}

void PermitGate::give() {
  free_.fetch_add(1);
  if (waiting_.load() == 0) return;
  std::vector<Grant> grants;
  {
    std::lock_guard lk(m_);
    while (!queue_.empty() && try_take()) {
      grants.push_back(std::move(queue_.front().second));
      queue_.pop_front();
      waiting_.fetch_sub(1);
    }
  }
  for (auto& g : grants) g();
}

void PermitGate::set_free(int permits) {
  free_.store(0);
  for (int i = 0; i < permits; ++i) give();
}

}  // namespace mv::preview
