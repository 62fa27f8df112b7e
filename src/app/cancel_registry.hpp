#pragma once
// Named cancel tokens of long operations (chats, model pulls, library jobs, ...), by key.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"

namespace mv::app {

class CancelRegistry;

// Returned by CancelRegistry::register_key. Dropping it removes its own entry; an entry a later
// registration under the same key put there stays, so that job can still be cancelled (at exit
// too).
class CancelGuard {
 public:
  CancelGuard(CancelRegistry* reg, std::string key, CancelToken token)
      : reg_(reg), key_(std::move(key)), token_(std::move(token)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  CancelGuard(CancelGuard&& o) noexcept
      : reg_(std::exchange(o.reg_, nullptr)), key_(std::move(o.key_)), token_(o.token_) {}
  ~CancelGuard();

  // The token's state, its token (shared, for the work) and the key it was registered under.
  bool cancelled() const { return token_.cancelled(); }
  // The token to hand to the work (an HTTP request, a process wait, a sleep).
  const CancelToken& token() const { return token_; }
  const std::string& key() const { return key_; }

 private:
  // Null once moved from.
  CancelRegistry* reg_;
  std::string key_;
  CancelToken token_;
};

// Cancel tokens of running jobs by key, so a page can stop a job by its key. Thread-safe.
class CancelRegistry {
 public:
  // A new token under key, replacing any token stored there. Once cancel_all has run (the
  // program is ending) the token comes already cancelled.
  CancelGuard register_key(const std::string& key);
  // A new token under key only when no entry holds the key, in one hold of the lock (a key
  // that marks an active job: its test and its registration cannot be split); nullopt when an
  // entry is there.
  std::optional<CancelGuard> register_absent(const std::string& key);
  // Cancels the token stored under exactly this key; an unknown key does nothing.
  void cancel(const std::string& key);
  // Removes the entry under key when it holds `token`.
  void remove(const std::string& key, const CancelToken& token);
  // At exit: cancels every registered token, and every one registered from now on.
  void cancel_all();

 private:
  // Guards tokens_ and closed_.
  std::mutex m_;
  std::map<std::string, CancelToken> tokens_;
  bool closed_ = false;
};

}  // namespace mv::app
