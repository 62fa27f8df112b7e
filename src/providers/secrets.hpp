#pragma once
// The secret store: every secret the program keeps for the user (cloud provider API keys under
// "provider:<id>", paired phone devices' tokens under "remote-device:<id>") lives in ONE item of
// the system's credential store, as a compact JSON object of key id -> secret text. The object is
// read once per store and then served from memory; every change rewrites the whole item. The
// program's store is a module state of the application state (AppState::parts), made on first
// use over the system's Secret Service; a test registers its own there first.
//
// On Linux the item is the Secret Service item with the attributes
//     service = "Morrowvane Vesk Edition"
//     account = "secrets-v1"
// in the default collection (see secret_backend_libsecret.hpp), so
//     secret-tool lookup service "Morrowvane Vesk Edition" account secrets-v1
// shows its JSON text. There is no plain-text fallback: without a usable Secret Service no
// secret is kept at all.
//
// Older builds kept one item per key (a legacy item, same service, account = legacy_item_name of
// the key id). A key not yet in the object is looked up there once per process, moved into the
// object, and its legacy item deleted once the move is saved.
//
// Load states: not loaded (process start) -> loaded, or unusable when the item could not be read
// or does not hold a JSON object of strings. An unusable store stays so until the process ends
// and refuses every change, so a damaged item is never overwritten; reads then go to the legacy
// items only. When no Secret Service answers at all the store stays not loaded: reads find no
// secret, changes fail with kNoKeyringRefusal (ErrorCode::unavailable), and the next call looks
// again, so a keyring started later is used without a restart.
//
// All operations are synchronous, block for the credential-store calls, and may be called from
// any thread: one lock per store guards the load state, the map and the looked-up set for the
// whole of each operation. Never call them while holding the database lock. Secrets never appear
// in error texts or output.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "providers/secret_backend.hpp"

namespace mv::app {
class AppState;
}

namespace mv::providers::secrets {

// The product's full name: the service of every credential item of ours.
inline constexpr std::string_view kServiceName = "Morrowvane Vesk Edition";
// The item that holds the JSON object of every secret.
inline constexpr std::string_view kItemName = "secrets-v1";

// The refusal of every change while the saved keys cannot be read.
inline constexpr std::string_view kUnreadableRefusal =
    "Your saved keys could not be read from the system keyring, so nothing was changed. Fix or "
    "reset the \"secrets-v1\" item in Passwords and Keys, then try again.";

// The refusal of every change while no Secret Service answers on the session bus (a headless
// machine, an SSH login, a bare window manager). The store tries again on the next call.
inline constexpr std::string_view kNoKeyringRefusal =
    "No keyring service is running, so your keys can be neither saved nor removed (they are never "
    "stored in the clear). Start one, for example gnome-keyring-daemon, or log in to a desktop "
    "session, then try again.";

// The item name of a key's legacy item: the key id with a leading "provider:" removed.
std::string legacy_item_name(std::string_view key_id);

// Whether the store's secrets were read: not yet, read, or unreadable (every call then fails).
enum class LoadState { not_loaded, loaded, unusable };

// The keys of the providers, kept in one item of the backend and cached in memory. One per
// program (a managed state); every method may be called from any thread.
class SecretStore {
 public:
  explicit SecretStore(std::shared_ptr<Backend> backend);

  // Not copied: one cache per backend.
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The secret of key_id, or nullopt when there is none (an empty secret counts as none).
  // Never fails: every failure of the credential store reads as no secret.
  std::optional<std::string> get(std::string_view key_id);

  // Saves key_id -> secret (an empty secret is stored, and reads as none). On failure nothing
  // changes and the error is the refusal above or the credential store's failure sentence.
  Status set(std::string_view key_id, std::string_view secret);

  // Removes key_id from the saved object and deletes its legacy item (removing a key that is in
  // neither place succeeds).
  Status remove(std::string_view key_id);

  // The key ids of the saved object that begin with `prefix`, in byte order; none while the
  // object cannot be read.
  std::vector<std::string> keys_with_prefix(std::string_view prefix);

  // Read under the lock.
  LoadState state() const;

  // Back to not loaded over a new backend, dropping everything held in memory. For tests.
  void reset(std::shared_ptr<Backend> backend);

 private:
  // Each called with mu_ held.
  void load_cache();
  Result<std::optional<std::string>> read_item(std::string_view item);
  Status save_cache();
  Status delete_item(std::string_view item);

  // save_cache, then, when it succeeded, deletes the legacy items of moves it has now saved.
  Status save_and_settle();
  // A legacy item's non-empty secret, or nullopt (no item, a failure, or an empty secret).
  std::optional<std::string> read_legacy(const std::string& key_id);

  // Guards every field below.
  mutable std::mutex mu_;
  std::shared_ptr<Backend> backend_;
  LoadState state_ = LoadState::not_loaded;
  std::map<std::string, std::string> map_;
  // Key ids whose legacy item was already looked up (or deleted) in this process.
  std::set<std::string> looked_up_;
  // Key ids moved in from a legacy item whose save has not succeeded yet: they stay in the map
  // (and are written by the next successful save) and their legacy items stay until then.
  std::set<std::string> unsaved_moves_;
  // The missing keyring service is written to standard error once, not at every call.
  bool told_no_service_ = false;
};

// The state's store: the one registered in state.parts, or, when none is yet, a new one over the
// system's Secret Service under kServiceName.
SecretStore& store(app::AppState& state);

// The operations of the state's store.
std::optional<std::string> get(app::AppState& state, std::string_view key_id);
Status set(app::AppState& state, std::string_view key_id, std::string_view secret);
Status remove(app::AppState& state, std::string_view key_id);

}  // namespace mv::providers::secrets
