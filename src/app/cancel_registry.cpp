#include "app/cancel_registry.hpp"

namespace mv::app {

CancelGuard::~CancelGuard() {
  if (reg_) reg_->remove(key_);
}

CancelGuard CancelRegistry::register_key(const std::string& key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(m_);
    flags_[key] = flag;
  }
  return CancelGuard(this, key, flag);
}

void CancelRegistry::cancel(const std::string& key) {
  std::lock_guard lk(m_);
  auto it = flags_.find(key);
  if (it != flags_.end()) it->second->store(true);
}

void CancelRegistry::remove(const std::string& key) {
  std::lock_guard lk(m_);
  flags_.erase(key);
}

}  // namespace mv::app
