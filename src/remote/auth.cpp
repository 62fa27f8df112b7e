/*
 * Pairs remote devices with this computer and recognises them on later requests. pair_start
 * creates a short-lived secret and draws it as a QR code, judge_pairing exchanges that secret for
 * a new device and token, add_device records the device with the token's digest, and check_device
 * matches Authorization headers against the digests. The device list is kept in the settings, the
 * digests in the secret store. auth.mu guards the in-memory lists, the pending pairing and the
 * attempt counters, and is released before settings or keyring calls; save_mu serialises saving
 * and is taken before mu.
 */
#include "remote/auth.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "providers/secrets.hpp"

namespace mv::remote {

namespace secrets = providers::secrets;

const std::string kPairNotValid =
    "This pairing code is not valid any more. Show a new QR code on the computer and scan it again.";
const std::string kPairTooMany = "Too many pairing attempts. Wait a minute and try again.";

namespace {
constexpr auto kPairLife = std::chrono::seconds(300);
constexpr auto kAttemptWindow = std::chrono::seconds(60);
constexpr std::size_t kAttemptsPerWindow = 5;
// Marks a stored value as a digest; load_tokens takes a value without it for a token in the clear
// and converts it.
constexpr std::string_view kDigestPrefix = "sha256:";
}  // namespace

json::Ordered Device::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["paired_at"] = paired_at;
  o["last_seen"] = last_seen;
  return o;
}

// last_saved starts at construction time, so the first unforced save waits a full save_every.
AuthStore::AuthStore(std::vector<Device> list) : devices(std::move(list)), last_saved(now()) {}

std::string token_key(std::string_view id) { return "remote-device:" + std::string(id); }

std::string token_digest(std::string_view token) { return std::string(kDigestPrefix) + sha256_hex(token); }

// Visits every position up to the longer length with no early exit, so the running time does not
// tell where the first difference lies.
bool same_in_constant_time(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  // Seeding with the lengths keeps "a" and "a" plus a zero byte unequal, since missing positions
  // are read as 0 below.
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<std::size_t>(x ^ y);
  }
  return diff == 0;
}

// ---- the stored list --------------------------------------------------------------------------

std::optional<std::vector<Device>> read_devices(app::AppState& state) {
  // A missing setting is an empty list, while a malformed one, even by a single bad entry, gives
  // nullopt. load_tokens relies on the difference before it deletes keyring entries.
  auto v = state.settings_get("remote_devices");
  if (!v) return std::vector<Device>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<Device> out;
  for (const auto& e : *v) {
    if (!e.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> const json::Value* {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? &*it : nullptr;
    };
    auto id = text("id"), name = text("name"), paired = text("paired_at"), seen = text("last_seen");
    if (!id || !name || !paired || !seen) return std::nullopt;
    out.push_back(
        {id->get<std::string>(), name->get<std::string>(), paired->get<std::string>(), seen->get<std::string>()});
  }
  return out;
}

std::vector<Device> load_devices(app::AppState& state) { return read_devices(state).value_or(std::vector<Device>{}); }

// Changes memory only; the list reaches the settings at a later save_devices. Token and device go
// in under one lock, so check_device cannot see one without the other, and the id is used as key
// before device is moved from.
void add_device(AuthStore& auth, Device device, std::string digest) {
  std::lock_guard lk(auth.mu);
  auth.tokens[device.id] = std::move(digest);
  auth.devices.push_back(std::move(device));
  auth.dirty = true;
}

static void write_list(app::AppState& state, const std::vector<Device>& list) {
  json::Value arr = json::Value::array();
  for (const auto& d : list)
    arr.push_back(json::Value{{"id", d.id}, {"name", d.name}, {"paired_at", d.paired_at}, {"last_seen", d.last_seen}});
  (void)state.settings_set("remote_devices", arr);
}

// Writes the list if it is dirty. Without force, a call within save_every of the last save writes
// nothing and, given an app, schedules at most one delayed write.
void save_devices(const std::shared_ptr<AuthStore>& auth, app::AppState& state, bool force, app::AppHandle* app) {
  std::unique_lock save(auth->save_mu);
  const auto now = auth->now();
  if (!force && now - auth->last_saved < auth->save_every) {
    // A change that came too soon is written once the 30 s are over, so the last request's
    // last_seen is never lost to a quiet phone.
    if (app && !auth->trailing) {
      bool dirty;
      {
        std::lock_guard lk(auth->mu);
        dirty = auth->dirty;
      }
      if (dirty) {
        auth->trailing = true;
        // With save_every at 30 s and the last save 12 s ago, the delayed write runs after 18 s
        // and 10 ms.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(auth->save_every - (now - auth->last_saved));
        // Weak pointers keep a waiting timer from prolonging the life of the store or the state;
        // if either is gone, nothing is written.
        std::weak_ptr<AuthStore> weak = auth;
        std::weak_ptr<app::AppState> weak_state = app->state<app::AppState>();
        app::Runtime& rt = app->runtime();
        rt.after(wait + std::chrono::milliseconds(10), [weak, weak_state, &rt] {
          rt.blocking([weak, weak_state] {
            auto a = weak.lock();
            auto st = weak_state.lock();
            if (!a) return;
            {
              // This lock ends before save_devices is called, because that function takes save_mu
              // itself.
              std::lock_guard lk(a->save_mu);
              a->trailing = false;
            }
            if (st) save_devices(a, *st, true);
          });
        });
      }
    }
    return;
  }
  // Moved forward even when nothing turns out to be dirty, so the interval counts from the last
  // pass, not the last write.
  auth->last_saved = now;
  std::vector<Device> copy;
  {
    std::lock_guard lk(auth->mu);
    if (!auth->dirty) return;
    // Cleared together with taking the copy: a change made during the write sets it again and is
    // picked up by the next save.
    auth->dirty = false;
    copy = auth->devices;
  }
  write_list(state, copy);
}

// False only while a delayed write is already scheduled and the interval still runs, when an
// unforced save_devices would do nothing.
bool save_due(AuthStore& auth) {
  std::lock_guard save(auth.save_mu);
  return !auth.trailing || auth.now() - auth.last_saved >= auth.save_every;
}

void load_tokens(AuthStore& auth, app::AppState& state) {
  std::vector<std::string> ids;
  {
    // The ids are copied so that the slow keyring reads below run without mu.
    std::lock_guard lk(auth.mu);
    for (const auto& d : auth.devices) ids.push_back(d.id);
  }
  std::map<std::string, std::string> loaded;
  for (const auto& id : ids) {
    auto value = secrets::get(state, token_key(id));
    if (!value || value->empty()) continue;
    if (!value->starts_with(kDigestPrefix)) {
      // A token kept in the clear by an older build: from now on only its digest is kept.
      std::string digest = token_digest(*value);
      (void)secrets::set(state, token_key(id), digest);
      value = std::move(digest);
    }
    loaded.emplace(id, std::move(*value));
  }
  std::set<std::string> listed;
  {
    std::lock_guard lk(auth.mu);
    // try_emplace keeps a digest already in memory, such as one added by add_device during the
    // keyring reads.
    for (auto& [id, digest] : loaded) auth.tokens.try_emplace(id, std::move(digest));
    for (const auto& d : auth.devices) listed.insert(d.id);
  }
  // A revoke whose keyring removal failed left its entry behind: with a list that reads, every
  // entry of a device no longer listed goes.
  if (!read_devices(state)) return;
  for (const auto& key : secrets::store(state).keys_with_prefix("remote-device:")) {
    const std::string id = key.substr(std::strlen("remote-device:"));
    if (!listed.contains(id)) (void)secrets::remove(state, key);
  }
}

Status revoke(const std::shared_ptr<AuthStore>& auth, app::AppState& state, const std::string& id) {
  std::optional<Device> removed;
  {
    std::lock_guard lk(auth->mu);
    // Memory comes first: from here check_device refuses the token, whatever the keyring does
    // afterwards.
    auth->tokens.erase(id);
    auto it = std::find_if(auth->devices.begin(), auth->devices.end(), [&](const Device& d) { return d.id == id; });
    if (it != auth->devices.end()) {
      removed = *it;
      auth->devices.erase(it);
      auth->dirty = true;
    }
  }
  if (!removed) {
    // An unknown id counts as success; the forced save still writes out any earlier unsaved
    // change.
    save_devices(auth, state, true);
    return {};
  }
  auto gone = secrets::remove(state, token_key(id));
  // Saved even when the keyring removal failed, so the device stays off the list and load_tokens
  // can later delete the leftover entry.
  save_devices(auth, state, true);
  if (!gone) {
    state.activity_log("warn", "remote", "A device was revoked, but its token could not be removed from the keyring.");
    return fail(gone.code(), "The device was revoked and can no longer connect, but: " + gone.error());
  }
  state.activity_log("info", "remote", "[" + removed->name + "] revoked from this computer");
  return {};
}

// ---- pairing ----------------------------------------------------------------------------------

std::string clean_device_name(std::string_view name) {
  // Control characters are dropped, so a name cannot break the line that revoke writes to the
  // activity log.
  std::u32string kept;
  for (char32_t c : unicode::decode(name))
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) kept.push_back(c);
  // Trimmed before the cut, so leading spaces do not use up the limit of 40.
  std::string out(unicode::trim(unicode::encode(kept)));
  out = unicode::truncate(out, 40);
  return out.empty() ? "Phone" : out;
}

json::Ordered PairStartReply::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["url"] = url;
  o["svg"] = svg;
  o["expires_in_secs"] = expires_in_secs;
  return o;
}

Result<std::string> qr_svg(std::string_view text) {
  const std::string t(text);
  // Cleared so that a null result is not explained by an older, unrelated error.
  errno = 0;
  // Version 0 lets the library choose the smallest symbol that fits, and the final 1 keeps letter
  // case.
  QRcode* code = QRcode_encodeString(t.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code)
    return fail("Could not draw the QR code: " + std::string(errno ? std::strerror(errno) : "the encoder failed"));
  const int width = code->width;
  const int quiet = 4;
  const int modules = width + 2 * quiet;
  // Rounds up so the image is at least 240 wide in whole units: 33 modules plus the margins make
  // 41, the unit is 280 / 41 = 6 and the size 246.
  const int unit = std::max(1, (240 + modules - 1) / modules);
  const int size = modules * unit;
  std::string path;
  // The lowest bit of each data byte is set for a dark module, which becomes one closed square.
  // With unit 6 the top left module starts at 24, after the margin of 4.
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1)
        path += "M" + std::to_string((x + quiet) * unit) + " " + std::to_string((y + quiet) * unit) + "h" +
                std::to_string(unit) + "v" + std::to_string(unit) + "h-" + std::to_string(unit) + "z";
  QRcode_free(code);
  const std::string s = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s + "\" viewBox=\"0 0 " + s + " " +
         s + "\" shape-rendering=\"crispEdges\"><rect width=\"" + s + "\" height=\"" + s +
         "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

Result<PairStartReply> pair_start(AuthStore& auth, const std::string& base_url) {
  const auto t = auth.now();
  const std::string secret = random_hex(32);
  {
    std::lock_guard lk(auth.mu);
    // Replaces any earlier pairing, so a QR code shown before stops working.
    auth.pending = PendingPairing{secret, t + kPairLife};
  }
  PairStartReply reply;
  // The secret sits in the fragment, which browsers do not send with the page request.
  reply.url = base_url + "/pair#" + secret;
  auto svg = qr_svg(reply.url);
  if (!svg) return std::move(svg).take_error();
  reply.svg = std::move(*svg);
  // Measured again after drawing and rounded down, so the countdown does not promise more time
  // than is left.
  const auto left = (t + kPairLife) - auth.now();
  reply.expires_in_secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  return reply;
}

void clear_pairing(AuthStore& auth) {
  std::lock_guard lk(auth.mu);
  auth.pending.reset();
}

// An IPv4-mapped IPv6 address becomes plain IPv4, so both forms of one peer share an attempt
// counter.
static std::string peer_text(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Counts the attempt first, then checks the secret, the expiry and the device limit. It does not
// add the device to the list; the grant carries what add_device needs.
std::variant<PairRefusal, PairGrant> judge_pairing(AuthStore& auth, const boost::asio::ip::address& peer,
                                                   std::string_view secret, std::string_view name) {
  const std::string who = peer_text(peer);
  const auto n = auth.now();
  std::lock_guard lk(auth.mu);
  auto& queue = auth.attempts[who];
  while (!queue.empty() && n - queue.front() >= kAttemptWindow) queue.pop_front();
  // Refused attempts are not queued, so they do not extend the wait: after attempts at 0, 1, 2, 3
  // and 4 s, one at 30 s is refused and one at 60 s is judged again.
  if (queue.size() >= kAttemptsPerWindow) {
    // One log entry per address a minute, however many attempts it makes.
    bool log = false;
    auto it = auth.refusal_logged.find(who);
    if (it == auth.refusal_logged.end() || n - it->second >= kAttemptWindow) {
      auth.refusal_logged[who] = n;
      log = true;
    }
    return PairRefusal{429, kPairTooMany, log};
  }
  queue.push_back(n);
  // Bounds memory when many addresses try; the current peer survives the sweep because its attempt
  // was just queued.
  if (auth.attempts.size() > 512) {
    std::erase_if(auth.attempts,
                  [&](const auto& e) { return e.second.empty() || n - e.second.back() >= kAttemptWindow; });
    std::erase_if(auth.refusal_logged, [&](const auto& e) { return n - e.second >= kAttemptWindow; });
  }
  if (!auth.pending) return PairRefusal{403, kPairNotValid};
  const bool expired = !(n < auth.pending->expires);
  // A wrong secret leaves a live pairing usable. Wrong, expired and absent pairings share one
  // refusal, so the reply does not tell them apart.
  if (!same_in_constant_time(unicode::trim(secret), auth.pending->secret)) {
    if (expired) auth.pending.reset();
    return PairRefusal{403, kPairNotValid};
  }
  if (expired) {
    auth.pending.reset();
    return PairRefusal{403, kPairNotValid};
  }
  // The pairing stays pending here, so the same code works after a revoke if it has not expired.
  if (auth.devices.size() >= kMaxDevices)
    return PairRefusal{409, "This computer already has " + std::to_string(kMaxDevices) +
                                " paired devices. Revoke one in Settings, then pair again."};
  PairGrant g;
  g.token = random_hex(32);
  g.device.id = random_hex(8);
  g.device.name = clean_device_name(name);
  g.device.paired_at = time::now_rfc3339();
  g.device.last_seen = time::now_rfc3339();
  // Kept so restore_pairing can bring the code back; the reset below, under the same lock, makes
  // it good for one grant only.
  g.used = *auth.pending;
  auth.pending.reset();
  return g;
}

void restore_pairing(AuthStore& auth, const PairGrant& grant) {
  const auto n = auth.now();
  std::lock_guard lk(auth.mu);
  // A newer pairing wins over the restored one, and the original expiry still holds.
  if (!auth.pending && n < grant.used.expires) auth.pending = grant.used;
}

// ---- the device check -------------------------------------------------------------------------

std::optional<Device> check_device(AuthStore& auth, std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  for (unsigned char c : *authorization)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  const std::string_view v = unicode::trim(*authorization);
  // Only a space separates scheme and token; a tab there is not accepted as the separator.
  const auto space = v.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = v.substr(0, space);
  if (scheme.size() != 6) return std::nullopt;
  // Setting bit 0x20 lowers ASCII letters, 'B' 0x42 becoming 'b' 0x62, so the scheme matches in
  // any case.
  for (std::size_t i = 0; i < 6; ++i)
    if ((scheme[i] | 0x20) != "bearer"[i]) return std::nullopt;
  const std::string_view token = unicode::trim(v.substr(space + 1));
  if (token.empty() || token.size() > 256) return std::nullopt;
  const std::string digest = token_digest(token);
  std::lock_guard lk(auth.mu);
  if (auth.devices.empty() || auth.tokens.empty()) return std::nullopt;
  // The loop goes on after a match, so its length does not show which entry matched. The pointer
  // refers to a map key and is valid only under the lock.
  const std::string* match = nullptr;
  for (const auto& [id, stored] : auth.tokens)
    if (same_in_constant_time(digest, stored)) match = &id;
  if (!match) return std::nullopt;
  for (auto& d : auth.devices) {
    if (d.id != *match) continue;
    // Changed in memory only; the dirty mark lets a later save_devices write it.
    d.last_seen = time::now_rfc3339();
    auth.dirty = true;
    return d;
  }
  return std::nullopt;
}

// Turns false as soon as revoke has dropped the device from memory, before the keyring or settings
// are touched.
bool device_still_paired(AuthStore& auth, std::string_view id) {
  std::lock_guard lk(auth.mu);
  return std::any_of(auth.devices.begin(), auth.devices.end(), [&](const Device& d) { return d.id == id; });
}

}  // namespace mv::remote
