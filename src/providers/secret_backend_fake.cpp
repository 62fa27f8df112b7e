/*
 * Keeps secrets in a map and lets scripted failures stand in for a real store's faults. Each
 * Backend operation takes the lock, passes through enter, and touches the map only if no fault
 * matched, so a failed write or remove leaves the items as they were.
 */
#include "providers/secret_backend_fake.hpp"

#include <utility>

namespace mv::providers::secrets {

namespace {
const char* op_name(FakeBackend::Op op) {
  switch (op) {
    case FakeBackend::Op::open: return "open";
    case FakeBackend::Op::read: return "read";
    case FakeBackend::Op::write: return "write";
    case FakeBackend::Op::remove: return "remove";
  }
  return "?";
}
}  // namespace

// The caller must already hold mu_, which is not recursive. Only the first matching fault is used
// up; later ones wait their turn.
std::optional<Error> FakeBackend::enter(Op op, std::string_view item) {
  calls_.push_back(std::string(op_name(op)) + " " + std::string(item));
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->item.empty() && it->item != item)) continue;
    Error e = mv::fail(it->code, it->reason);
    // With times = 2, the first match leaves 1 and the second reaches 0 and erases the fault; a
    // negative count is never lowered. Erasing invalidates `it`, so the error is built beforehand
    // and the loop is left at once.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return e;
  }
  return std::nullopt;
}

Status FakeBackend::open(std::string_view item) {
  std::lock_guard lock(mu_);
  if (auto e = enter(Op::open, item)) return std::move(*e);
  return {};
}

Result<std::optional<std::string>> FakeBackend::read(std::string_view item) {
  std::lock_guard lock(mu_);
  if (auto e = enter(Op::read, item)) return std::move(*e);
  auto it = items_.find(std::string(item));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FakeBackend::write(std::string_view item, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (auto e = enter(Op::write, item)) return std::move(*e);
  items_[std::string(item)] = std::string(secret);
  return {};
}

Status FakeBackend::remove(std::string_view item) {
  std::lock_guard lock(mu_);
  if (auto e = enter(Op::remove, item)) return std::move(*e);
  // Erasing an absent key does nothing, so a missing item still gives success.
  items_.erase(std::string(item));
  return {};
}

void FakeBackend::fail(Fault fault) {
  std::lock_guard lock(mu_);
  // A stored count of 0 would never be lowered or erased in enter, and so would fail every
  // matching call.
  if (fault.times == 0) return;
  faults_.push_back(std::move(fault));
}

void FakeBackend::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeBackend::put(const std::string& item, const std::string& secret) {
  std::lock_guard lock(mu_);
  items_[item] = secret;
}

std::optional<std::string> FakeBackend::item(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeBackend::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::vector<std::string> FakeBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeBackend::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace mv::providers::secrets
