#include "providers/secrets.hpp"

#include <cstdio>
#include <utility>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"
#include "providers/secret_backend_libsecret.hpp"

namespace mv::providers::secrets {

namespace {

constexpr std::string_view kProviderPrefix = "provider:";

void warn(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The item's text as the map it holds, or an error when it is not one JSON object of strings
// (trailing text other than white space included).
Result<std::map<std::string, std::string>> parse_map(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).take_error();
  return json::try_decode<std::map<std::string, std::string>>(*parsed);
}

// The failure of reaching the credential store: the refusal that names the missing keyring
// service when none answers, else the store's own reason.
Error open_failure(const Status& opened) {
  if (opened.code() == ErrorCode::unavailable) return fail(ErrorCode::unavailable, std::string(kNoKeyringRefusal));
  return fail(opened.code(), "Could not open the system credential store: " + opened.error());
}

// The refusal of a change in the store's present state (neither loaded nor reachable, or damaged).
Error change_refusal(LoadState state) {
  if (state == LoadState::not_loaded) return fail(ErrorCode::unavailable, std::string(kNoKeyringRefusal));
  return fail(ErrorCode::refused, std::string(kUnreadableRefusal));
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string legacy_item_name(std::string_view key_id) {
  if (key_id.starts_with(kProviderPrefix)) key_id.remove_prefix(kProviderPrefix.size());
  return std::string(key_id);
}

SecretStore::SecretStore(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

LoadState SecretStore::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SecretStore::reset(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
  state_ = LoadState::not_loaded;
  map_.clear();
  looked_up_.clear();
  unsaved_moves_.clear();
}

// ---- steps (called with the lock held) ---------------------------------------------------------

Result<std::optional<std::string>> SecretStore::read_item(std::string_view item) {
  if (auto opened = backend_->open(item); !opened) return open_failure(opened);
  auto read = backend_->read(item);
  if (!read) return fail(read.code(), "Could not read the system keyring: " + read.error());
  return std::move(read).value();
}

Status SecretStore::save_cache() {
  json::Value object = json::Value::object();
  for (const auto& [id, secret] : map_) object[id] = secret;
  const std::string text = json::write(object);
  if (auto opened = backend_->open(kItemName); !opened) return open_failure(opened);
  if (auto written = backend_->write(kItemName, text); !written)
    return fail(written.code(), "Could not save to your system keyring: " + written.error());
  return {};
}

Status SecretStore::delete_item(std::string_view item) {
  if (auto opened = backend_->open(item); !opened) return open_failure(opened);
  if (auto removed = backend_->remove(item); !removed)
    return fail(removed.code(), "Could not remove from your system keyring: " + removed.error());
  return {};
}

void SecretStore::load_cache() {
  if (state_ != LoadState::not_loaded) return;
  auto item = read_item(kItemName);
  if (!item && item.code() == ErrorCode::unavailable) {
    if (!std::exchange(told_no_service_, true))
      warn("warning: no keyring service is running; no saved key can be read or changed");
    return;  // stays not loaded: the next call looks again
  }
  if (!item) {
    warn("warning: could not read the saved-keys keyring item; leaving it untouched");
    state_ = LoadState::unusable;
    return;
  }
  if (!item->has_value()) {
    map_.clear();
    state_ = LoadState::loaded;
    return;
  }
  auto map = parse_map(**item);
  if (!map) {
    warn("warning: the saved-keys keyring item is not valid JSON; leaving it untouched");
    state_ = LoadState::unusable;
    return;
  }
  map_ = std::move(*map);
  // Every saved key is a secret wherever a text of another program may echo it.
  for (const auto& [id, secret] : map_) redact::remember(secret);
  state_ = LoadState::loaded;
}

Status SecretStore::save_and_settle() {
  auto saved = save_cache();
  if (!saved) return saved;
  // Every move still in the map is saved now: its legacy item can go (a failed delete only
  // leaves a stale copy that is never read again while the key is in the item).
  for (const auto& id : unsaved_moves_) {
    if (map_.contains(id)) (void)delete_item(legacy_item_name(id));
  }
  unsaved_moves_.clear();
  return {};
}

std::optional<std::string> SecretStore::read_legacy(const std::string& key_id) {
  const std::string name = legacy_item_name(key_id);
  // "provider:secrets-v1" would name our own item: it is never a legacy item.
  if (name == kItemName) return std::nullopt;
  auto item = read_item(name);
  if (!item || !item->has_value()) return std::nullopt;
  redact::remember(**item);
  return non_empty(**item);
}

// ---- operations --------------------------------------------------------------------------------

std::optional<std::string> SecretStore::get(std::string_view key_id) {
  std::lock_guard lock(mu_);
  load_cache();
  const std::string id(key_id);
  if (state_ == LoadState::not_loaded) return std::nullopt;  // no keyring service
  if (state_ == LoadState::unusable) return read_legacy(id);

  if (auto it = map_.find(id); it != map_.end()) return non_empty(it->second);
  if (looked_up_.contains(id)) return std::nullopt;
  looked_up_.insert(id);

  auto legacy = read_legacy(id);
  if (!legacy) return std::nullopt;
  map_[id] = *legacy;
  unsaved_moves_.insert(id);
  // On success this also deletes the legacy item; on failure the key stays in the map (served
  // from memory, written by the next successful save) and the legacy item stays where it is.
  (void)save_and_settle();
  return legacy;
}

std::vector<std::string> SecretStore::keys_with_prefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  load_cache();
  std::vector<std::string> out;
  if (state_ != LoadState::loaded) return out;
  for (const auto& [id, secret] : map_)
    if (id.starts_with(prefix)) out.push_back(id);
  return out;
}

Status SecretStore::set(std::string_view key_id, std::string_view secret) {
  std::lock_guard lock(mu_);
  load_cache();
  if (state_ != LoadState::loaded) return change_refusal(state_);

  const std::string id(key_id);
  std::optional<std::string> previous;
  if (auto it = map_.find(id); it != map_.end()) previous = it->second;
  map_[id] = std::string(secret);
  redact::remember(secret);

  auto saved = save_and_settle();
  if (!saved) {
    if (previous) map_[id] = std::move(*previous);
    else map_.erase(id);
    return saved;
  }
  return {};
}

Status SecretStore::remove(std::string_view key_id) {
  std::lock_guard lock(mu_);
  load_cache();
  if (state_ != LoadState::loaded) return change_refusal(state_);

  const std::string id(key_id);
  if (auto it = map_.find(id); it != map_.end()) {
    std::string previous = std::move(it->second);
    map_.erase(it);
    auto saved = save_and_settle();
    if (!saved) {
      map_[id] = std::move(previous);
      if (saved.code() == ErrorCode::unavailable) return saved;
      return fail(saved.code(), "Could not remove from your system keyring: " + saved.error());
    }
  }

  const std::string legacy = legacy_item_name(id);
  if (legacy != kItemName) {
    if (auto deleted = delete_item(legacy); !deleted) return deleted;
  }
  unsaved_moves_.erase(id);
  looked_up_.insert(id);
  return {};
}

// ---- the state's store ------------------------------------------------------------------------

SecretStore& store(app::AppState& state) {
  return *state.parts.get_or_manage<SecretStore>(
      [] { return std::make_shared<SecretStore>(std::make_shared<LibsecretBackend>(std::string(kServiceName))); });
}

std::optional<std::string> get(app::AppState& state, std::string_view key_id) { return store(state).get(key_id); }

Status set(app::AppState& state, std::string_view key_id, std::string_view secret) {
  return store(state).set(key_id, secret);
}

Status remove(app::AppState& state, std::string_view key_id) { return store(state).remove(key_id); }

}  // namespace mv::providers::secrets
