/*
 * Maps keys to cancel tokens, so that one thread can stop work another has registered. Registering
 * returns a guard whose destructor takes the entry out again. The map and the closed flag change
 * only under the lock, and tokens are cancelled after it is released.
 */
#include "app/cancel_registry.hpp"

#include <optional>
#include <vector>

namespace mv::app {

CancelGuard::~CancelGuard() {
  if (reg_) reg_->remove(key_, token_);
}

CancelGuard CancelRegistry::register_key(const std::string& key) {
  CancelToken token;
  bool closed = false;
  {
    std::lock_guard lk(m_);
    closed = closed_;
    // A second registration replaces the first one's token without cancelling it.
    tokens_.insert_or_assign(key, token);
  }
  if (closed) token.cancel();
  return CancelGuard(this, key, token);
}

std::optional<CancelGuard> CancelRegistry::register_absent(const std::string& key) {
  CancelToken token;
  bool closed = false;
  {
    std::lock_guard lk(m_);
    if (tokens_.count(key)) return std::nullopt;
    closed = closed_;
    tokens_.emplace(key, token);
  }
  if (closed) token.cancel();
  return CancelGuard(this, key, token);
}

void CancelRegistry::cancel(const std::string& key) {
  std::optional<CancelToken> token;
  {
    std::lock_guard lk(m_);
    auto it = tokens_.find(key);
    if (it != tokens_.end()) token = it->second;
  }
  // Outside the lock: the token's callbacks may take time and may reach the registry.
  if (token) token->cancel();
}

void CancelRegistry::remove(const std::string& key, const CancelToken& token) {
  std::lock_guard lk(m_);
  auto it = tokens_.find(key);
  // The token must match too: an older guard ending late must not remove the entry that replaced
  // its own.
  if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

void CancelRegistry::cancel_all() {
  std::vector<CancelToken> all;
  {
    std::lock_guard lk(m_);
    // Set under the same lock as the copy, so a concurrent registration is either copied here or
    // sees the flag and cancels itself.
    closed_ = true;
    for (const auto& [key, token] : tokens_) all.push_back(token);
  }
  for (const auto& token : all) token.cancel();
}

}  // namespace mv::app
