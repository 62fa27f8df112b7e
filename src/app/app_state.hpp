#pragma once
// AppState: the one record of shared application state that nearly every command reads. It has
// no lock of its own: each changeable part carries its own lock. Later modules add their parts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cancel_registry.hpp"
#include "app/database.hpp"
#include "app/hardware.hpp"
#include "app/settings.hpp"
#include "app/states.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace mv::app {

// A value behind its own lock.
template <class T>
class Guarded {
 public:
  // Runs f(T&) with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(m_);
    return std::forward<F>(f)(value_);
  }

 private:
  // Guards value_.
  std::mutex m_;
  T value_{};
};

// The one flow that is running: its run id and the token that stops it.
struct RunningFlow {
  std::string run_id;
  CancelToken stop;
};

// The application's core state, shared by every command; built once at start and kept to the end.
// Each part has its own lock (see the members).
class AppState {
 public:
  // Opens the main database in data_dir and builds the state around it, with its HTTP client.
  static Result<std::shared_ptr<AppState>> open(const std::filesystem::path& data_dir);

  // Used by open() and by tests with a connection of their own.
  AppState(std::filesystem::path data_dir, std::unique_ptr<Connection> conn);
  // Waits for a retry of saving under way (retry_saving_with); later ones do nothing.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The application data folder; never changes.
  const std::filesystem::path data_dir;
  // The settings read so far; before db, which tells it of every write to the table.
  SettingsCache settings_cache;
  // The main database connection behind the database lock.
  Database db;
  // The one HTTP client for outbound work (connect time-out 15 s); copies share it. Set by open().
  std::optional<http::Client> web_client;
  // Cancel flags of long operations, by key: the chat's id, "pull:<model>", "library:...",
  // an idea generation's id, "arena:<run id>:<contender index>", "remote:<device>:<chat id>".
  CancelRegistry cancels;
  // The hardware snapshot's sampler, with its own lock; its disk is the data folder's.
  std::shared_ptr<HardwareSampler> sampler = std::make_shared<HardwareSampler>(disk_of(data_dir));
  // The one flow that is running, if any.
  Guarded<std::optional<RunningFlow>> running_flow;
  // The newer version found by the last update check.
  Guarded<std::optional<std::string>> update_version;
  // Set (by atomic exchange) while an installation of the local model runtime runs.
  std::atomic<bool> installing_runtime{false};

  // The modules' own states, each under a type of the module's (StateRegistry::get_or_manage),
  // so each AppState (each test's, too) has its own and no module adds a field here.
  StateRegistry parts;

  // Parts that their modules add as they arrive, each under its own lock: the live agent runs, the connected
  // tool servers, the preview registry (with its dev-server jobs), the document library's
  // connection and search cache, and the flow decisions waiting for an answer.

  // A setting's stored value, or nullopt when unset or unreadable; set fails with the database's
  // sentence ("Database error: ..."). Either may be called from any thread.
  std::optional<json::Value> settings_get(const std::string& key);
  Status settings_set(const std::string& key, const json::Value& value);
  // Appends one activity entry. One that cannot be stored (the disk is full) is kept in memory,
  // the oldest dropped past kHeldActivity, and stored in order once saving works again.
  void activity_log(const std::string& level, const std::string& source, const std::string& text);

  // Saving: when a write fails for a fault of the disk (Database::on_saving), one activity entry
  // with the sentence, held until it can be stored, and one event for the pages, "app://saving"
  // with {failing, text}; when saving works again the same once more, failing false.
  static constexpr const char* kSavingEvent = "app://saving";
  static constexpr const char* kSavingWorks = "Saving works again.";
  static constexpr std::size_t kHeldActivity = 200;
  // Where the saving events go (the pages, through the application handle); set at start.
  void on_saving_event(std::function<void(const json::Ordered& payload)> emit);
  // The payload of the saving event as things stand ({failing, text}), for a page that loads.
  json::Ordered saving_status() const;
  // Runs `f` once, the next time saving works again (at once, on this thread, when it works
  // now). A writer that keeps what it could not write asks for its next try so.
  void when_saving_works(std::function<void()> f);
  // While saving fails, what is held is tried again on a timer as well as at the next write:
  // the held activity entries are written (there is always one, the failure's own), and when
  // that lands saving works again and every waiter of when_saving_works follows. The first try
  // comes kRetryFirst after the failure, each next one twice as late, at most kRetryMost.
  // `after` runs its task once the delay has passed, never on the calling thread (the run
  // time's timer in the program); set once at start, before saving can fail. Unset: only the
  // next write tries.
  using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
  void retry_saving_with(After after);
  static constexpr std::chrono::milliseconds kRetryFirst{1000};
  static constexpr std::chrono::milliseconds kRetryMost{30000};
  // The activity entries waiting to be stored (tests).
  std::size_t held_activity() const;
  // Sets the cancel flag registered under exactly this key; an unknown key does nothing.
  void cancel_by_key(const std::string& key) { cancels.cancel(key); }

 private:
  // An activity entry that could not be stored yet.
  struct HeldEntry {
    std::string at, level, source, text;
  };
  void saving_changed(bool failing, const std::string& text);
  // The timer of retry_saving_with; `state` is cleared when the state goes, and `busy` counts
  // the tries under way, which the state's end waits for. `m` guards every field.
  struct SavingRetry {
    std::mutex m;
    std::condition_variable idle;
    AppState* state = nullptr;
    After after;
    std::chrono::milliseconds next = kRetryFirst;
    bool armed = false;
    int busy = 0;
  };
  // Asks for the next try unless one is asked for (the retry's lock held).
  static void arm_retry(const std::shared_ptr<SavingRetry>& retry);
  static void retry_saving(const std::shared_ptr<SavingRetry>& retry);
  std::shared_ptr<SavingRetry> retry_ = std::make_shared<SavingRetry>();
  // Stores the held activity entries in order; those that cannot be stored stay held.
  void store_held_activity();

  // Guards saving_emit_, saving_waiters_, held_ and storing_held_.
  mutable std::mutex saving_m_;
  std::function<void(const json::Ordered&)> saving_emit_;
  std::vector<std::function<void()>> saving_waiters_;
  std::vector<HeldEntry> held_;
  bool storing_held_ = false;  // one thread stores the held entries at a time
};

}  // namespace mv::app
