#pragma once
// Paired devices, their tokens, pairing and the device check.
//
// A device token is handed to its phone once and never kept in the clear: the keyring item
// "remote-device:<id>" and the in-memory `tokens` map hold "sha256:<hex>" of it, and a request's
// token is hashed and compared, in constant time, with every stored digest. Older values (the
// token itself) are hashed when they are loaded and stored again in the new form.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
class AppHandle;
}  // namespace mv::app

namespace mv::remote {

// The clock of pairing expiry and attempt limits (monotonic).
using Clock = std::chrono::steady_clock;

// A paired phone as the device list stores it.
struct Device {
  std::string id;         // random hex, made at pairing
  std::string name;       // cleaned (clean_device_name)
  std::string paired_at;  // RFC 3339 times
  std::string last_seen;

  json::Ordered to_json() const;  // id, name, paired_at, last_seen
  bool operator==(const Device&) const = default;
};

// The one open pairing: its secret (in the QR code's link) and when it stops being valid.
struct PendingPairing {
  std::string secret;  // random hex
  Clock::time_point expires;
};

// The one store of devices, tokens and the open pairing, shared by the commands and the server
// (safe from any thread through its locks). Each field says which lock guards it; when both are
// held, `save_mu` was taken first.
class AuthStore {
 public:
  explicit AuthStore(std::vector<Device> devices);  // the stored list; no tokens yet (load_tokens)

  // The monotonic clock, moved on by tests (skew_ns is atomic: no lock).
  Clock::time_point now() const { return Clock::now() + std::chrono::nanoseconds(skew_ns.load()); }
  std::atomic<std::int64_t> skew_ns{0};

  // Guards every field from here to `dirty`.
  std::mutex mu;
  std::vector<Device> devices;  // the paired devices, at most kMaxDevices
  std::optional<PendingPairing> pending;
  std::map<std::string, std::string> tokens;                      // device id -> "sha256:<hex>"
  std::map<std::string, std::deque<Clock::time_point>> attempts;  // address -> its recent pairing tries
  std::map<std::string, Clock::time_point> refusal_logged;        // address -> when its 429 was logged
  bool dirty = false;                                             // the list changed since it was last written

  // At most one unforced write of the list in this long (set before use; tests shorten it).
  std::chrono::milliseconds save_every{30'000};

  // Guards the two fields below: the time of the latest write decision and whether a trailing
  // write is waiting.
  std::mutex save_mu;
  Clock::time_point last_saved;
  bool trailing = false;
};

// The keyring key of a device's token.
std::string token_key(std::string_view id);
// "sha256:" and the SHA-256 of the token in hexadecimal.
std::string token_digest(std::string_view token);

// Equal in time that depends only on the longer length: every byte up to it is compared (a
// missing byte as zero), the length difference folded in, no early exit.
bool same_in_constant_time(std::string_view a, std::string_view b);

// The setting remote_devices: nothing when it is there but not a list of devices; an empty list
// when it is missing.
std::optional<std::vector<Device>> read_devices(app::AppState& state);
// The same, with an unreadable list read as empty.
std::vector<Device> load_devices(app::AppState& state);

// Enters the device and its token digest (no limit checked).
void add_device(AuthStore& auth, Device device, std::string digest);

// Writes the list to the setting when it changed: forced at once, else at most once per 30 s.
// An unforced call that finds the list changed too soon after the last write leaves a trailing
// write for when the 30 s are over (through `app`'s run time; nothing when app is null).
void save_devices(const std::shared_ptr<AuthStore>& auth, app::AppState& state, bool force,
                  app::AppHandle* app = nullptr);

// Whether an unforced save_devices may have something to do (cheap: no write, no pool hop
// for a request when neither a write nor a trailing write can come of it).
bool save_due(AuthStore& auth);

// Loads the tokens of every listed device from the keyring into `tokens` (only where an id has
// none yet), storing old clear values as digests. With a readable stored list, keyring entries
// of devices that are no longer listed are removed. Blocking: call on the pool.
void load_tokens(AuthStore& auth, app::AppState& state);

// Takes the device out of the list and its token out of memory and the keyring. Fails, after
// unpairing, when the keyring could not be changed.
Status revoke(const std::shared_ptr<AuthStore>& auth, app::AppState& state, const std::string& id);

// ---- pairing ----------------------------------------------------------------------------------

// Control characters dropped, trimmed, at most 40 characters, "Phone" when nothing is left.
std::string clean_device_name(std::string_view name);

// What remote_pair_start answers: the pairing link, its QR code and how long it is valid.
struct PairStartReply {
  std::string url;                   // "<base_url>/pair#<secret>"
  std::string svg;                   // qr_svg of the url
  std::int64_t expires_in_secs = 0;  // 300
  json::Ordered to_json() const;     // {"url", "svg", "expires_in_secs"}
};

// Opens a pairing on the server at `base_url` (replacing an open one) and draws its QR code.
// Fails only when the QR code cannot be drawn (its text says why).
Result<PairStartReply> pair_start(AuthStore& auth, const std::string& base_url);
// Closes the open pairing, if any (under mu).
void clear_pairing(AuthStore& auth);

// The QR code of the text as an SVG document: level M, smallest version, a quiet zone of 4
// modules, whole-pixel modules at least 240 pixels in all, black on white.
Result<std::string> qr_svg(std::string_view text);

// A phone's failure: an HTTP status and its message, cleaned before it leaves (router.hpp).
struct PairRefusal {
  unsigned status;  // 403 (code not valid), 409 (device list full) or 429 (too many tries)
  std::string message;
  bool log_flood = false;  // a 429 whose address has not been logged within the minute
};
// A pairing that succeeded: the new device (not yet stored) and its token, shown to the phone once.
struct PairGrant {
  Device device;  // stamped paired and seen now
  std::string token;
  PendingPairing used;  // the pairing it used up, for restore_pairing
};

// The most devices that may be paired at once; one more is refused with 409.
inline constexpr std::size_t kMaxDevices = 20;

// The judged part of POST /api/pair, under the main lock: the attempt limit, the secret, its
// expiry and the device limit. A grant has used up the secret.
std::variant<PairRefusal, PairGrant> judge_pairing(AuthStore& auth, const boost::asio::ip::address& peer,
                                                   std::string_view secret, std::string_view name);

// Opens the grant's pairing again when its device could not be stored because no keyring
// service runs (one started later makes the same code work); not when another code was opened
// meanwhile or the code has expired.
void restore_pairing(AuthStore& auth, const PairGrant& grant);

// The refusals' sentences: an unknown or expired code (403), and too many tries from one address (429).
extern const std::string kPairNotValid;
extern const std::string kPairTooMany;

// ---- the device check -------------------------------------------------------------------------

// The paired device whose token the Authorization value carries, its last_seen stamped (and the
// store marked dirty); nothing for every kind of refusal.
std::optional<Device> check_device(AuthStore& auth, std::optional<std::string_view> authorization);

// Whether the device list holds a device with this id (looked up under mu; the event and chat
// streams end when it turns false).
bool device_still_paired(AuthStore& auth, std::string_view id);

}  // namespace mv::remote
