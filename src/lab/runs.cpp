/*
 * Keeps one cancel token per run id behind a mutex and hands out copies, so a run holds its own
 * copy while cancel reaches it by id.
 */
#include "lab/runs.hpp"

#include "app/app_state.hpp"

namespace mv::lab {

CancelToken LabRuns::begin(const std::string& id) {
  CancelToken token;
  std::lock_guard lk(m_);
  runs_.insert_or_assign(id, token);
  return token;
}

void LabRuns::end(const std::string& id, const CancelToken& token) {
  std::lock_guard lk(m_);
  auto it = runs_.find(id);
  if (it != runs_.end() && it->second == token) runs_.erase(it);
}

void LabRuns::cancel(const std::string& id) {
  CancelToken token;
  {
    std::lock_guard lk(m_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    token = it->second;
  }
  token.cancel();  // outside the lock: callbacks of the token may run here
}

}  // namespace mv::lab

namespace mv::lab {

SettingLocks& setting_locks(app::AppState& state) {
  // Callers must get the same object per state, or their mutexes would exclude nobody.
  return *state.parts.get_or_manage<SettingLocks>([] { return std::make_shared<SettingLocks>(); });
}

}  // namespace mv::lab
