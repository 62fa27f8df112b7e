#pragma once
// Named cancel flags of long operations (chats, model pulls, library jobs, ...), by key.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace mv::app {

class CancelRegistry;

// Returned by CancelRegistry::register_key. Dropping it removes whatever entry is stored under its
// key at that moment (also when a later registration replaced this one).
class CancelGuard {
 public:
  CancelGuard(CancelRegistry* reg, std::string key, std::shared_ptr<std::atomic<bool>> flag)
      : reg_(reg), key_(std::move(key)), flag_(std::move(flag)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  CancelGuard(CancelGuard&& o) noexcept
      : reg_(std::exchange(o.reg_, nullptr)), key_(std::move(o.key_)), flag_(std::move(o.flag_)) {}
  ~CancelGuard();

  bool cancelled() const { return flag_->load(); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  const std::string& key() const { return key_; }

 private:
  CancelRegistry* reg_;
  std::string key_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancelRegistry {
 public:
  // A new flag (false) under key, replacing any flag stored there.
  CancelGuard register_key(const std::string& key);
  // Sets the flag stored under exactly this key; an unknown key does nothing.
  void cancel(const std::string& key);
  void remove(const std::string& key);

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

}  // namespace mv::app
