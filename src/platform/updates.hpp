// Updates: reading the update feed, installing a signed package beside the program, and the
// restart into it.
//
// The feed (<server>/vesk/latest.json) names the newest version and, per platform, a package
// address and its minisign signature. The feed itself is not signed, so the version that counts
// is the one in the signature's trusted comment, "morrowvane linux-x86_64 <version>": it must
// be the feed's and newer than the running one, or an old signed package could be offered.
//
// The package is a tar archive of the program ("morrowvane") and its modules ("*.so"). It is
// downloaded into a new (O_EXCL) file beside the program, checked, and each member written to a
// new file there and renamed over its name: the modules first, the program last, so a reader
// (a start meanwhile) sees whole old or whole new files only. The restart runs the exit work,
// then execv of the program's path read at start, every descriptor closed on exec.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invoke.hpp"
#include "app/states.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/version.hpp"

namespace mv::app {
class AppState;
}

namespace mv::platform::updates {

// The update server and the signing key's public half (the base64 text of a minisign public-key
// file): build settings (-DMV_UPDATE_SERVER=..., -DMV_UPDATE_PUBLIC_KEY=...). Without a key no
// package installs.
#ifndef MV_UPDATE_SERVER
#define MV_UPDATE_SERVER "https://updates.morrowvane.app"
#endif
#ifndef MV_UPDATE_PUBLIC_KEY
#define MV_UPDATE_PUBLIC_KEY ""
#endif

// The running version, and the refusal of a second install at once.
inline const char* const kRunningVersion = mv::kVersion;
inline constexpr const char* kAlreadyInstalling = "An update is already being installed.";

// "linux-x86_64".
std::string platform_key();

// A release version, read from "1.2.3" or "1.2.3-beta".
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool pre = false;
};
std::optional<Version> version_parse(std::string_view text);
// a is newer than b: by the numbers, then a release over a pre-release of the same numbers.
bool version_newer(const Version& a, const Version& b);

// ---- minisign ---------------------------------------------------------------------------------

namespace minisign {
// A minisign public key: its id and Ed25519 key.
struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};
struct Signature {
  bool prehashed = true;  // "ED": the signature is over the file's BLAKE2b-512
  std::uint8_t key_id[8];
  std::uint8_t sig[64];
  std::string trusted_comment;  // without "trusted comment: "
  std::uint8_t global_sig[64];
};
// A public-key file's text, or its base64 (the setting's form).
Result<PublicKey> parse_public_key(std::string_view text_or_base64);
// A .minisig file's text, or its base64 (the feed's form).
Result<Signature> parse_signature(std::string_view text_or_base64);
// Checks the file against the signature and key (the file is read in pieces, never whole).
Status verify_file(const std::filesystem::path& file, const PublicKey& key, const Signature& sig);
}  // namespace minisign

// ---- the updater ------------------------------------------------------------------------------

// Where the updater looks and what it checks against.
struct Config {
  std::string server = MV_UPDATE_SERVER;
  std::string public_key = MV_UPDATE_PUBLIC_KEY;
  std::string running = kRunningVersion;
  // The program's own file, read at start; its folder receives the update.
  std::filesystem::path program;
  // The client for the feed and the package (absent: the application's shared one).
  std::optional<http::Client> client;
  std::chrono::milliseconds head_timeout{15000};
  std::chrono::milliseconds idle_timeout{30000};
};

// The updater's shared state (a managed state): `m` guards `config`; the flags are atomic;
// the functions are set once at start, before any command runs.
struct UpdateState {
  std::mutex m;
  Config config;
  std::atomic<bool> installing{false};
  // The restart: asked for by update_restart, carried out by start-up after the exit work.
  std::atomic<bool> restart_requested{false};
  std::function<void()> quit;  // ends the event loop (start-up sets it)
  // Asks before a restart that would stop work; absent: the restart is not made while work runs.
  std::function<void(const std::string& title, const std::string& text, const std::string& button)> ask;
  std::function<std::string()> quit_question;  // the quit question, or "" when nothing works
  // Told the version a check found (nothing: up to date), so the tray's menu can offer it.
  std::function<void(std::optional<std::string>)> on_version;
};
std::shared_ptr<UpdateState> update_state(app::AppState& state);
void configure(app::AppState& state, Config config);

// UpdateInfo {available, current, version, notes, pub_date, self_update, download_page}.
Result<json::Ordered> update_check(app::AppState& state);
// Check, download with "progress" events, "installing", verify, install, "done".
Status update_install(app::AppState& state, const app::ChannelPtr& events);
// The question before stopping work: "1 agent is working. Quit and stop it? (It can resume next
// launch.)", "<n> agents are working. Quit and stop them? (They can resume next launch.)", or
// "" when no agent run works.
std::string working_question(const app::AppHandlePtr& app);
// Restarts at once when nothing works, else asks (one question at a time).
void update_restart(app::AppState& state);

// Unpacks a checked package into `folder`: modules, then the program, each by rename(2).
Status install_package(const std::filesystem::path& package, const std::filesystem::path& folder);

// After the exit work: marks every descriptor from 3 up close-on-exec and executes `program`
// with `argv`. Returns only when the exec failed (the error's text).
std::string exec_restart(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace mv::platform::updates
